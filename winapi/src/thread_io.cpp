// The ends on which threads have left I/O pending, for the cancel at a
// thread's end. One list for the process, with one entry per end: a pool
// thread serves every client in turn, so lists per thread would each name
// every end.
#include "thread_io.h"

#include "pipe_end.h"

#include <mutex>
#include <vector>

namespace winapi {
namespace {

// Pruned of closed ends as it grows.
struct alignas(kCacheLine) PendingEnds {
    std::mutex mutex;
    std::vector<std::weak_ptr<PipeEnd>> ends;
    size_t pruneAt = 16;
};

PendingEnds& Pending() {
    static auto* pending = new PendingEnds;  // outlives every static destructor
    return *pending;
}

}  // namespace

void NoteThreadIo(const std::shared_ptr<PipeEnd>& end) {
    // The mark is set after the entry, under the lock: a thread that sees it
    // and then ends finds the entry.
    if (end->NotedForThreadIo()) {
        return;
    }
    PendingEnds& pending = Pending();
    std::lock_guard<std::mutex> lock(pending.mutex);
    if (end->NotedForThreadIo()) {
        return;
    }
    if (pending.ends.size() >= pending.pruneAt) {
        std::vector<std::weak_ptr<PipeEnd>> live;
        for (const std::weak_ptr<PipeEnd>& known : pending.ends) {
            if (!known.expired()) {
                live.push_back(known);
            }
        }
        pending.ends.swap(live);
        pending.pruneAt = 2 * pending.ends.size() + 16;
    }
    pending.ends.push_back(end);
    end->SetNotedForThreadIo();
}

void CancelThreadIo() {
    std::vector<std::shared_ptr<PipeEnd>> ends;
    {
        PendingEnds& pending = Pending();
        std::lock_guard<std::mutex> lock(pending.mutex);
        for (const std::weak_ptr<PipeEnd>& known : pending.ends) {
            if (std::shared_ptr<PipeEnd> end = known.lock()) {
                ends.push_back(std::move(end));
            }
        }
    }
    // Only this thread's operations: the other threads' stay as they are.
    IoMatch mine;
    mine.thread = GetCurrentThreadId();
    for (const std::shared_ptr<PipeEnd>& end : ends) {
        end->Cancel(mine);
    }
}

}  // namespace winapi
