// The cancel at a thread's end of the I/O it left pending. The ends it may
// have left it on are those with a handle open that are marked as having had
// I/O pending: closing an end's last handle fails its I/O, so an end without
// one has nothing left to cancel. No list of its own, which would cost every
// connection an entry.
#include "thread_io.h"

#include "pipe_end.h"

namespace winapi {

void NoteThreadIo(const std::shared_ptr<PipeEnd>& end) {
    // The thread that ends looks for the mark after it set it.
    if (!end->NotedForThreadIo()) {
        end->SetNotedForThreadIo();
    }
}

void CancelThreadIo() {
    // Only this thread's operations: the other threads' stay as they are.
    IoMatch mine;
    mine.thread = GetCurrentThreadId();
    for (const ObjectPtr& object : HandleObjects()) {
        auto* end = dynamic_cast<PipeEnd*>(object.get());
        if (end != nullptr && end->NotedForThreadIo()) {
            end->Cancel(mine);
        }
    }
}

}  // namespace winapi
