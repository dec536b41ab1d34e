// The flow-control link of one connection: the page both ends share
// (pipe_wire.h's SharedFlow) and this end's side of their wake socket pair.
#pragma once

#include "pipe_wire.h"

#include <windows.h>

namespace winapi {

class FlowLink {
public:
    FlowLink() = default;
    ~FlowLink();
    FlowLink(FlowLink&& other) noexcept;
    FlowLink& operator=(FlowLink&& other) noexcept;
    FlowLink(const FlowLink&) = delete;
    FlowLink& operator=(const FlowLink&) = delete;

    // Server side: a fresh page and socket pair. peerPage and peerWake are
    // the client's descriptors; the caller sends and then closes them.
    static DWORD Create(FlowLink& link, int& peerPage, int& peerWake);
    // Client side: takes over the descriptors the server sent, checking that
    // they are what they must be (a sealed page, a socket); closes them
    // either way.
    static DWORD Adopt(int page, int wake, FlowLink& link);

    SharedFlow* Page() const { return page; }
    int WakeFd() const { return wake; }

private:
    void Reset();
    SharedFlow* page = nullptr;
    int wake = -1;
};

}  // namespace winapi
