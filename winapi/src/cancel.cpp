// Cancelling another thread's I/O: CancelIoEx (a handle's I/O, or one
// OVERLAPPED, from any thread) and CancelSynchronousIo (the synchronous pipe
// call a thread is blocked in), with the calls blocked right now.
#include "blocked_call.h"
#include "kernel.h"
#include "pipe_end.h"
#include "thread_io.h"

#include <mutex>
#include <unordered_map>

namespace winapi {
namespace {

struct Blocked {
    PipeEnd* end;
    const SyncWaiter* waiter;
};

// By thread object; a thread is in one call at a time. A canceller holds the
// lock while it cancels, so that the call it found, and its waiter on the
// blocked thread's stack, are still there: the thread takes the lock before
// its call returns.
struct BlockedCalls {
    std::mutex mutex;
    std::unordered_map<const KernelObject*, Blocked> calls;
};

BlockedCalls& Calls() {
    static BlockedCalls* calls = new BlockedCalls;  // outlives every static destructor
    return *calls;
}

}  // namespace

BlockedCall::BlockedCall(PipeEnd& end, const SyncWaiter& waiter) : thread(CurrentThreadObject()) {
    // Only a thread made by CreateThread has a handle to cancel it by.
    if (thread != nullptr) {
        BlockedCalls& blocked = Calls();
        std::lock_guard<std::mutex> lock(blocked.mutex);
        blocked.calls[thread] = Blocked{&end, &waiter};
    }
}

BlockedCall::~BlockedCall() {
    if (thread != nullptr) {
        BlockedCalls& blocked = Calls();
        std::lock_guard<std::mutex> lock(blocked.mutex);
        blocked.calls.erase(thread);
    }
}

}  // namespace winapi

using namespace winapi;

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    auto end = LookupAs<PipeEnd>(hFile);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    IoMatch match;
    match.overlapped = lpOverlapped;  // any thread's, and every one's when null
    return end->Cancel(match) > 0 ? TRUE : Fail(ERROR_NOT_FOUND);
}

BOOL WINAPI CancelSynchronousIo(HANDLE hThread) {
    const std::shared_ptr<KernelObject> thread = ThreadObject(hThread);
    if (!thread) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    BlockedCalls& blocked = Calls();
    std::lock_guard<std::mutex> lock(blocked.mutex);
    auto it = blocked.calls.find(thread.get());
    if (it == blocked.calls.end()) {
        return Fail(ERROR_NOT_FOUND);
    }
    IoMatch match;
    match.waiter = it->second.waiter;
    // The call may have ended just now, its waiter not yet gone: then nothing matches.
    return it->second.end->Cancel(match) > 0 ? TRUE : Fail(ERROR_NOT_FOUND);
}
