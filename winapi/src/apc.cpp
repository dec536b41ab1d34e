// Asynchronous procedure calls: QueueUserAPC, the per-thread queues that the
// completion routines of ReadFileEx and WriteFileEx share with it, and the
// running of both in an alertable wait (see apc.h).
#include "apc.h"

#include "wait_call.h"

namespace winapi {
namespace {

// Closes the queue when the thread ends, as Windows drops what was queued
// to a thread that is gone.
struct ThreadQueue {
    std::shared_ptr<ApcQueue> queue;
    ~ThreadQueue() {
        if (queue) {
            queue->Close();
        }
    }
};
thread_local ThreadQueue threadQueue;

}  // namespace

bool ApcQueue::Push(const Apc& apc) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) {
            return false;
        }
        queue.push_back(apc);
        alert.queued.fetch_add(1, std::memory_order_acq_rel);
        if (target != nullptr) {
            target->Alerted();
        }
    }
    Alert(alert);
    return true;
}

void ApcQueue::SetTarget(AlertTarget* waitTarget) {
    std::lock_guard<std::mutex> lock(mutex);
    target = waitTarget;
}

bool ApcQueue::RunAll() {
    bool ran = false;
    for (;;) {
        Apc apc;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (queue.empty()) {
                return ran;
            }
            apc = queue.front();
            queue.pop_front();
            alert.queued.fetch_sub(1, std::memory_order_acq_rel);
        }
        // No lock held: the call may queue more, or wait alertably itself.
        if (apc.routine != nullptr) {
            apc.routine(apc.error, apc.bytes, apc.overlapped);
        } else {
            apc.function(apc.data);
        }
        ran = true;
    }
}

void ApcQueue::Close() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    queue.clear();
    alert.queued.store(0, std::memory_order_release);
}

std::shared_ptr<ApcQueue> CurrentApcQueueShared() {
    if (!threadQueue.queue) {
        threadQueue.queue = std::make_shared<ApcQueue>();
    }
    return threadQueue.queue;
}

ApcQueue& CurrentApcQueue() {
    return threadQueue.queue ? *threadQueue.queue : *CurrentApcQueueShared();
}

void UseApcQueue(std::shared_ptr<ApcQueue> queue) {
    threadQueue.queue = std::move(queue);
}

DWORD AlertableWait(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds) {
    ApcQueue& queue = CurrentApcQueue();
    const DWORD result = RunAlertableWait(objects, count, waitAll, milliseconds, queue.alert);
    if (result == WAIT_IO_COMPLETION) {
        queue.RunAll();
    }
    return result;
}

}  // namespace winapi

using namespace winapi;

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<ApcQueue> queue = ApcQueueOf(hThread, error);
    if (!queue) {
        return Fail(error);
    }
    // Windows takes a null function and the thread crashes when it runs it.
    if (pfnAPC == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Apc apc;
    apc.function = pfnAPC;
    apc.data = dwData;
    return queue->Push(apc) ? TRUE : Fail(ERROR_GEN_FAILURE);
}
