// Asynchronous procedure calls (apc.cpp): each thread's queue of the APCs
// and I/O completion routines queued to it, which run on that thread alone,
// in the order queued, and only inside an alertable wait.
#pragma once

#include "wait_state.h"

#include <deque>
#include <memory>
#include <mutex>

namespace winapi {

// A QueueUserAPC call (function) or a completed ReadFileEx or WriteFileEx
// (routine, with what it reports).
struct Apc {
    PAPCFUNC function = nullptr;
    ULONG_PTR data = 0;
    LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
    OVERLAPPED* overlapped = nullptr;
};

// A wait of the thread that sleeps elsewhere than on a Waiter of the wait
// lock (a completion port's), which an APC ends all the same.
class AlertTarget {
public:
    // The queue's lock held: it may take the port's lock, and no other.
    virtual void Alerted() = 0;

protected:
    ~AlertTarget() = default;
};

class ApcQueue {
public:
    // Any thread. False once the thread has ended: nothing queued would run.
    bool Push(const Apc& apc);
    // The owning thread: whether anything is queued. Stays true until it runs them.
    bool Pending() const { return alert.queued.load(std::memory_order_acquire) > 0; }
    // The owning thread, around a wait that `target` ends when an APC is
    // pushed; null when the wait is over.
    void SetTarget(AlertTarget* target);
    // The owning thread: runs everything queued, also what the calls queue
    // meanwhile, until nothing is left; says whether anything ran.
    bool RunAll();
    // The thread ends: what is queued is dropped, and nothing more is taken.
    void Close();

    AlertSlot alert;

private:
    std::mutex mutex;
    std::deque<Apc> queue;
    AlertTarget* target = nullptr;
    bool closed = false;
};

// The calling thread's queue, made at its first use unless the thread came
// from CreateThread, whose queue is made with its handle (UseApcQueue).
ApcQueue& CurrentApcQueue();
std::shared_ptr<ApcQueue> CurrentApcQueueShared();
// A thread of CreateThread, as it starts: the queue its handle names.
void UseApcQueue(std::shared_ptr<ApcQueue> queue);

// The queue of the thread behind hThread (GetCurrentThread() included), or
// null with ERROR_INVALID_HANDLE (threads.cpp). A thread that has ended
// still has its queue, closed.
std::shared_ptr<ApcQueue> ApcQueueOf(HANDLE hThread, DWORD& error);

// An alertable wait of the calling thread: as RunWait (wait_call.h), and one
// that an APC ends runs the thread's APCs and returns WAIT_IO_COMPLETION.
DWORD AlertableWait(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds);

}  // namespace winapi
