// One connection slot of the server: a client's pipe instance and what it
// takes to keep one overlapped read pending on it and to answer it.
#pragma once

#include <w32/buffers.h>
#include <w32/handles.h>

#include <windows.h>

#include <atomic>

// A plain aggregate: the pool works on its members directly. The pipe comes
// first because the message handler is given the slot through it.
struct CClientConnection {
    CClientConnection();
    CClientConnection(const CClientConnection&) = delete;
    CClientConnection& operator=(const CClientConnection&) = delete;

    w32::CHandle pipe;              // invalid: the slot is free
    // Whether pipe is valid, changed with it under the pool's slot lock: the
    // pool threads look at it on every request without that lock, which all
    // of them would otherwise take in turn.
    std::atomic<bool> taken{false};
    w32::CAutoResetEvent event;     // signalled when the pending read completes
    OVERLAPPED overlapped;          // of every read on this slot; hEvent is event
    w32::CIOBuffer request;
    w32::CIOBuffer reply;
};
