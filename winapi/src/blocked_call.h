// A thread blocked in a synchronous pipe call (ReadFile, WriteFile or
// ConnectNamedPipe without overlapped I/O) while it waits for the call's end:
// CancelSynchronousIo finds the call here (cancel.cpp), and the thread's
// completion port counts the thread as not running meanwhile.
#pragma once

#include "completion_port.h"
#include "pipe_stream.h"

namespace winapi {

class PipeEnd;

class BlockedCall {
public:
    BlockedCall(PipeEnd& end, const SyncWaiter& waiter);
    ~BlockedCall();
    BlockedCall(const BlockedCall&) = delete;
    BlockedCall& operator=(const BlockedCall&) = delete;

private:
    const KernelObject* const thread;
    OffPort off;
};

}  // namespace winapi
