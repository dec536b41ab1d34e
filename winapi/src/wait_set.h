// Wait sets: what the threads that wait on one array of objects share, so
// that a message wakes one of them and no other thread.
//
// Every thread of a set that finds nothing signalled sleeps in the set's
// epoll, in which the sockets of the pipe reads bound to the set's events
// are registered, edge-triggered, in place of the I/O thread's interest in
// their input. The kernel wakes one thread per ready socket; that thread
// completes the reads itself and its own wait takes the completion. Signals
// from outside (SetEvent, a read completed elsewhere) reach the set through
// one node per object, registered for the set's whole life: a signal is
// queued for the set while it has a thread without one, and the set's
// eventfd, also in its epoll, wakes one thread for it.
#pragma once

#include "kernel.h"
#include "own_line.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/epoll.h>

namespace winapi {

struct Waiter;

struct WaitNode {
    Waiter* waiter = nullptr;  // a single wait call's, or null for a set's node
    WaitSet* set = nullptr;
    DWORD index = 0;
    WaitNode* next = nullptr;
    WaitNode* prev = nullptr;
};

class WaitSet {
public:
    // The set of this array of objects, shared by every thread that waits on
    // it; null when the descriptors cannot be had, and the caller waits
    // without one. Registers the set's nodes under the wait lock: the caller
    // does not hold it.
    static std::shared_ptr<WaitSet> Find(const std::shared_ptr<Waitable>* objects, DWORD count);
    ~WaitSet();
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    DWORD Count() const { return count; }
    Waitable* const* Objects() const { return objects; }
    int EpollFd() const { return epollFd; }
    // What a ready item of the set's epoll reports: a wake for output taken
    // by the peer alone has nothing to drive.
    static bool OnlyOutputTaken(uint32_t events) { return events == EPOLLOUT; }
    // No lock held. A wait of the set that slept has ended after `slept`:
    // whether the set wakes on output taken follows how long its waits last.
    void WaitEnded(std::chrono::steady_clock::duration slept);

    // No lock held. Takes over the input of sources newly bound to the set's
    // events, and of those whose event a thread of another set waited on
    // last, so that the set a thread waits in is the one woken.
    void Refresh();
    // No lock held. Completes what the ready source with this serial holds.
    void Drive(uint64_t serial, uint32_t events);
    // No lock held. The last thread left on a time-out: nobody may be back
    // soon, so the I/O thread watches the set's sockets again.
    void GiveBackAll();

    // ---- Sets that nobody waits in (wait_set_watch.h) ----
    // No lock held. A wait in the set has ended: a look that found the set
    // without a thread does not count as the first of two any more.
    void Visited() {
        if (aloneAt.load(std::memory_order_relaxed) != 0) {
            aloneAt.store(0, std::memory_order_relaxed);
        }
    }
    // Lock held or not: a source with input is bound to one of the set's
    // objects, as its last look saw; a set of events alone holds no socket.
    bool MayHoldSockets() const { return withInput.load(std::memory_order_relaxed) != 0; }
    // I/O thread, no lock held: look number `look` at every set. A set with
    // sockets and no thread waiting, found so at an earlier look with no wait
    // since, gives them back to the I/O thread. Says whether a set is left
    // to look at again.
    static bool LookAtAll(uint64_t look);

    // ---- Threads and queued signals ----
    // The threads in the set without a result, and the signals queued for
    // them (never more), in one word: a thread that completes a read takes
    // the completion for itself without the wait lock (TakeForSelf), which
    // it may only while another signal is not queued for it, and a signal
    // queued under the lock is counted at the same instant (Reserve).
    DWORD Waiting() const { return static_cast<DWORD>(threads.load(std::memory_order_acquire)); }
    // Wait lock held: a thread comes in.
    void Enter() { threads.fetch_add(1, std::memory_order_acq_rel); }
    // Lock held or not: a thread goes with a result of its own, if the
    // threads outnumber the queued signals.
    bool TakeForSelf();
    // Wait lock held: counts up to `most` more queued signals, as many as
    // there are threads without one, and says how many.
    DWORD Reserve(DWORD most);
    // Wait lock held: a thread goes with the queued signal it takes.
    void TakeQueued() { threads.fetch_sub((uint64_t{1} << 32) + 1, std::memory_order_acq_rel); }
    // Wait lock held, nothing queued: a thread goes without a result; says
    // how many were waiting before.
    DWORD Leave() { return static_cast<DWORD>(threads.fetch_sub(1, std::memory_order_acq_rel)); }

    // ---- Guarded by the wait lock ----
    std::deque<DWORD> queue;  // indices signalled for the set, one per thread to release
    // Indices whose object may be signalled: every signal of one of the set's
    // objects sets its bit, and a look that finds the object unsignalled
    // clears it, so that a thread entering the set looks at these alone, not
    // at every object. All of them at first: a signal may predate the set.
    uint64_t maybeSignalled = 0;
    void Push(DWORD index);   // queues what Reserve counted, and wakes one thread for it
    void PassOn();            // wakes one more thread for what is still queued
    void DrainWake();         // no lock needed

    WaitNode nodes[MAXIMUM_WAIT_OBJECTS];

private:
    WaitSet(Waitable* const* objects, DWORD count);
    bool Open();
    // Adoption lock and mutex held. `steal`: also from a set that has
    // threads waiting (a read pends on one of this set's events).
    void Adopt(const std::shared_ptr<EventSource>& source, bool steal);
    friend void SteerInput(Waitable* event, const std::shared_ptr<EventSource>& source);

    std::shared_ptr<Waitable> held[MAXIMUM_WAIT_OBJECTS];  // no address is reused while the set lives
    Waitable* objects[MAXIMUM_WAIT_OBJECTS] = {};
    const DWORD count;
    // A thread waiting on one object is most often waiting for the reply to
    // what it just wrote. Like a blocking socket read, its wait then also
    // wakes when the peer takes those bytes (an EPOLLOUT edge), so that its
    // CPU is awake by the time the reply comes; the wake itself is let go.
    // A set of many objects, a server's, is not woken for it. Nor is a set
    // whose waits last long: its peer is busy with others, the early wake
    // would save the thread a small part of its wait and cost that busy
    // peer a wake-up for nearly every message (the thread is back asleep
    // before the reply). Switched at two marks apart, so that waits near
    // one do not switch it on every message.
    static constexpr auto kLongWait = std::chrono::microseconds(100);
    static constexpr auto kShortWait = std::chrono::microseconds(50);
    bool WakesOnOutputTaken() const { return count == 1 && !waitsLong.load(std::memory_order_relaxed); }
    // Mutex held: the events a source's socket is watched for.
    uint32_t InputEvents() const;
    std::atomic<int64_t> averageWaitNs{0};  // of the waits that slept, smoothed
    std::atomic<bool> waitsLong{false};     // changed under the mutex
    int epollFd = -1;
    int wakeFd = -1;
    bool registered = false;

    // The serial of the source each index was bound to at the last look, so
    // that an unchanged binding costs one atomic load per index.
    std::atomic<uint64_t> seen[MAXIMUM_WAIT_OBJECTS] = {};
    std::atomic<uint64_t> withInput{0};  // indices whose bound source has input, as last seen
    std::atomic<uint64_t> refreshedAt{0};  // the binding generation of the last look
    // The look that first found the set with sockets and no thread, or 0;
    // read by every wait, written by a look and by the wait after it.
    std::atomic<uint64_t> aloneAt{0};
    bool LookAlone(uint64_t look);
    // Each on a line of its own: every thread writes them on every wait (the
    // mutex in Drive), and beside the read-mostly fields above each write
    // would cost every other thread a miss on its next look.
    alignas(kCacheLine) std::mutex mutex;  // guards sources and refreshing
    // What the epoll reports, by serial, in rising order: one entry in a
    // block of the set's, where a map would cost each connection a block.
    struct Adopted {
        uint64_t serial;
        std::weak_ptr<EventSource> source;
    };
    std::vector<Adopted> sources;
    std::vector<Adopted>::iterator FindSource(uint64_t serial);
    alignas(kCacheLine) std::atomic<uint64_t> threads{0};  // waiting threads in the low half, queued signals in the high
};

// A read pends with its event (or none): the event's set, or else the I/O
// thread, watches the source's input from now on. No lock held.
void SteerInput(Waitable* event, const std::shared_ptr<EventSource>& source);

// Changes whenever an event is bound to another source or waited on by
// another set than before: a set whose look found it unchanged need not look
// at its objects one by one (WaitSet::Refresh).
std::atomic<uint64_t>& BindingGeneration();

// In wait_state.cpp, where the wait lock and the nodes' queues are. The set's
// nodes are registered, and its objects marked shared, so that every signal
// of them takes the wait lock and is offered to the set.
void RegisterSetNodes(WaitSet& set);
void UnregisterSetNodes(WaitSet& set);
// Takes the wait lock: the source bound to the object now, if it lives.
std::shared_ptr<EventSource> BoundSource(Waitable& object);

}  // namespace winapi
