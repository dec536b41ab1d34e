// A pipe end's socket: queues of reads and writes, their completion, and the
// end of the stream. One thread at a time moves data on each side (whoever
// "pumps": a caller, a waiting thread or the I/O thread), and it holds no lock
// while it is inside recv or sendmsg (pipe_stream_read.cpp, pipe_stream_write.cpp).
#include "pipe_stream.h"

#include "kernel.h"

#include <cerrno>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace winapi {
void CompleteIo(OVERLAPPED* ov, SyncWaiter* waiter, IoResult result) {
    if (ov != nullptr) {
        CompleteOverlapped(ov, result.error, result.bytes);
    } else if (waiter != nullptr) {
        waiter->Complete(result);
    }
}

void SyncWaiter::Complete(IoResult r) {
    std::lock_guard<std::mutex> lock(mutex);
    result = r;
    finished = true;
    done.notify_one();  // under the lock: the waiter's stack frame holds this object
}

IoResult SyncWaiter::Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [this] { return finished; });
    return result;
}

void PipeStream::OpList::Push(IoOp* op) {
    op->next = nullptr;
    if (tail != nullptr) {
        tail->next = op;
    } else {
        head = op;
    }
    tail = op;
    queued.fetch_add(1);
}

void PipeStream::OpList::Unlink(IoOp* op) {
    IoOp* before = nullptr;
    for (IoOp* at = head; at != nullptr; before = at, at = at->next) {
        if (at != op) {
            continue;
        }
        (before != nullptr ? before->next : head) = at->next;
        if (tail == at) {
            tail = before;
        }
        queued.fetch_sub(1);
        return;
    }
}

IoOp* PipeStream::Queue::ToPool(const IoOp& op) {
    IoOp* copy = pool;
    if (copy != nullptr) {
        pool = copy->next;
    } else {
        copy = new IoOp;
    }
    *copy = op;
    copy->pooled = true;
    copy->async = true;
    copy->next = nullptr;
    return copy;
}

namespace {

#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83  // Linux 6.16 and later; older kernels refuse the option
#endif

// The connection's descriptors have come with the open's answer; from here
// on a peer that sends some has them refused (EPERM), where the kernel can.
bool RefuseDescriptors(int fd) {
    const int off = 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off) == 0;
}

}  // namespace

PipeStream::PipeStream(int socket, FlowLink link, bool serverEnd, DWORD quota)
    : fd(socket), server(serverEnd), ahead(aheadInline), descriptorsRefused(RefuseDescriptors(socket)),
      flow(std::move(link)), writeQuota(quota),
      outgoing(serverEnd ? &flow.Page()->toClient : &flow.Page()->toServer),
      incoming(serverEnd ? &flow.Page()->toServer : &flow.Page()->toClient) {
    reads.pool = &firstRead;
}

PipeStream::~PipeStream() {
    Forget();
    for (Queue* q : {&reads, &writes}) {
        while (IoOp* op = q->pool) {
            q->pool = op->next;
            if (op != &firstRead) {
                delete op;
            }
        }
    }
    ::close(fd);
}

std::condition_variable_any& PipeStream::PumpEnded() {
    // Any lock may wait on a condition_variable_any; a waiter woken for
    // another stream looks at its own and sleeps again.
    constexpr size_t kStripes = 16;
    static auto* conditions = new std::condition_variable_any[kStripes];  // outlives every static destructor
    return conditions[(reinterpret_cast<uintptr_t>(this) >> 6) % kStripes];
}

uint32_t PipeStream::EpollEvents() {
    // Room to write is asked for only while a write waits for it: otherwise
    // every read by the peer would wake the I/O thread for nothing.
    return EPOLLIN | EPOLLRDHUP | EPOLLET;
}

// Re-arming an edge-triggered descriptor reports what is already there:
// room to write, or input that came while a wait set watched it.
DWORD PipeStream::RegisterOnIoThread(bool input, bool writable) {
    DWORD error;
    IoLoop* loop = IoLoop::Get(error);
    if (loop == nullptr) {
        return error;
    }
    // Without the input, hang-ups and errors still arrive: the I/O thread
    // fails parked writes and ends reads on them as before.
    const uint32_t events = input ? EpollEvents() : static_cast<uint32_t>(EPOLLET);
    return loop->Modify(this, fd, events | (writable ? static_cast<uint32_t>(EPOLLOUT) : 0u));
}

void PipeStream::WantWritable(bool wanted) {
    if (writableWanted != wanted && RegisterOnIoThread(inputOnIoThread, wanted) == ERROR_SUCCESS) {
        writableWanted = wanted;
    }
}

void PipeStream::WatchInputOnIoThread(bool watch) {
    std::lock_guard<std::mutex> lock(writeLock);
    if (inputOnIoThread != watch && RegisterOnIoThread(watch, writableWanted) == ERROR_SUCCESS) {
        inputOnIoThread = watch;
    }
}

void PipeStream::Finish(OpList& q, IoOp* op, DWORD error, Completions& done) {
    q.Unlink(op);
    op->finished = true;
    // A write that fails reports nothing written, as on Windows, even when
    // its bytes went out before the peer went.
    const bool failedWrite = &q != &reads && error != ERROR_SUCCESS;
    op->result = IoResult{error, failedWrite ? 0 : op->done};
    if (op->async) {
        done.Add(op);
    }
}

size_t PipeStream::FailAll(Queue& q, DWORD code, Completions& done, bool keepStarted, const IoMatch& match) {
    size_t named = 0;
    for (IoOp* op = q.head; op != nullptr;) {
        IoOp* next = op->next;
        if (!match.Matches(op->thread, op->overlapped, op->waiter)) {
            op = next;
            continue;
        }
        ++named;
        const bool started = keepStarted && op->headerDone > 0;
        if (op->busy || !op->async) {
            // The pumping thread owns it right now and finishes it when it looks again.
            if (!started) {
                op->cancelled = true;
                op->cancelCode = code;
            }
        } else if (!started) {
            Finish(q, op, code, done);
        }
        op = next;
    }
    return named;
}

void PipeStream::Deliver(Queue& q, Completions& done, bool locked) {
    IoOp* recycle = nullptr;
    for (IoOp* op = done.head; op != nullptr;) {
        // Nothing of a caller's op may be touched once its result is out.
        IoOp* next = op->next;
        OVERLAPPED* ov = op->overlapped;
        SyncWaiter* waiter = op->waiter;
        const IoResult result = op->result;
        if (op->pooled) {
            op->next = recycle;
            recycle = op;
        }
        CompleteIo(ov, waiter, result);
        op = next;
    }
    if (recycle != nullptr) {
        std::unique_lock<std::mutex> lock(&q == &reads ? readLock : writeLock, std::defer_lock);
        if (!locked) {
            lock.lock();
        }
        while (IoOp* op = recycle) {
            recycle = op->next;
            op->next = q.pool;
            q.pool = op;
        }
    }
}

// Makes the calling thread the one that pumps this side, queueing `own`
// first if there is one (lock held). False: another thread is pumping; it
// serves `own` too, or tries once more for the readiness that called.
bool PipeStream::TakePump(Queue& q, IoOp* own) {
    if (own != nullptr) {
        return Enqueue(q, *own);
    }
    if (q.pumping) {
        q.again = true;
        return false;
    }
    q.pumping = true;
    return true;
}

// An empty message is done once it is queued, as on Windows, even behind
// writes that wait: nothing of the caller's is needed to send it later, so
// the queue keeps a copy whose completion goes nowhere, and that only the
// end of the pipe fails (no thread's CancelIo).
IoOp* PipeStream::DetachEmptyWrite(Queue& q, IoOp& own) {
    IoOp* copy = q.ToPool(own);
    copy->overlapped = nullptr;
    copy->waiter = nullptr;
    copy->thread = 0;
    own.finished = true;
    own.result = IoResult{ERROR_SUCCESS, 0};
    return copy;
}

// Queues `own` (lock held). False: another thread is pumping and will serve
// it, so `own` went to the pool if it must outlive the call.
bool PipeStream::Enqueue(Queue& q, IoOp& own) {
    if (q.pumping) {
        if (&q == &writes && own.size == 0) {
            q.Push(DetachEmptyWrite(q, own));
        } else {
            q.Push(own.overlapped != nullptr ? q.ToPool(own) : (own.async = true, &own));
        }
        q.again = true;
        return false;
    }
    own.async = false;
    q.Push(&own);
    q.pumping = true;
    return true;
}

// After pumping (lock held): did `own` end within the call? If not, its
// completion now goes the asynchronous way.
bool PipeStream::Conclude(Queue& queue, IoOp& own) {
    if (own.finished) {
        return true;
    }
    OpList& q = own.parked ? parked : queue;
    const bool empty = &queue == &writes && own.size == 0;
    if (own.overlapped != nullptr || empty) {
        IoOp* copy = empty ? DetachEmptyWrite(queue, own) : queue.ToPool(own);
        // Swap the copy in where `own` stands, keeping the order.
        IoOp* before = nullptr;
        for (IoOp* at = q.head; at != &own; at = at->next) {
            before = at;
        }
        copy->next = own.next;
        (before != nullptr ? before->next : q.head) = copy;
        if (q.tail == &own) {
            q.tail = copy;
        }
        return empty;
    } else {
        own.async = true;
    }
    return false;
}

size_t PipeStream::CancelPending(DWORD code, const IoMatch& match) {
    size_t named = 0;
    Completions writesDone;
    {
        // Reads are only marked here; a pump ends them (this one, or the one
        // running now, which looks again): one that took part of a message,
        // or whose message is at hand, with what it holds (see below).
        std::lock_guard<std::mutex> lock(readLock);
        for (IoOp* op = reads.head; op != nullptr; op = op->next) {
            if (match.Matches(op->thread, op->overlapped, op->waiter)) {
                op->cancelled = true;
                op->cancelCode = code;
                ++named;
            }
        }
    }
    PumpReads(nullptr, false);
    {
        std::lock_guard<std::mutex> lock(writeLock);
        named += FailAll(writes, code, writesDone, true, match);
        // A parked write is out whole and will be read, so its bytes are not
        // recalled; but it ends as cancelled, as on Windows, so that a writer
        // whose reader takes nothing can give up and reuse its buffer.
        for (IoOp* op = parked.head; op != nullptr;) {
            IoOp* next = op->next;
            if (match.Matches(op->thread, op->overlapped, op->waiter)) {
                Finish(parked, op, code, writesDone);
                ++named;
            }
            op = next;
        }
        ArmWanted(writesDone);
        Deliver(writes, writesDone, true);
    }
    return named;
}

// A message-mode read cancelled after it took part of a message ends as a
// read into a buffer too small for it would: with what it holds and
// ERROR_MORE_DATA, the rest staying for the next read. Nothing is lost and
// the framing holds, and the canceller is not kept waiting for a writer that
// may never send the rest (lock held).
DWORD PipeStream::CancelledPartReadResult(const IoOp& op) const {
    return op.messageMode && inFrame && frameLeft > 0 ? static_cast<DWORD>(ERROR_MORE_DATA)
                                                       : static_cast<DWORD>(ERROR_SUCCESS);
}

void PipeStream::Shutdown(DWORD code) {
    Completions readsDone;
    Completions writesDone;
    bool wakeOnLoop = false;
    {
        std::lock_guard<std::mutex> lock(readLock);
        if (reads.localError == ERROR_SUCCESS) {
            reads.localError = code;  // unread data goes with this end: nothing is delivered any more
        }
        FailAll(reads, reads.localError, readsDone, false);
    }
    {
        std::lock_guard<std::mutex> lock(writeLock);
        if (writes.localError == ERROR_SUCCESS) {
            writes.localError = code;
        }
        FailAll(writes, writes.localError, writesDone, false);
        FailParked(writes.localError, writesDone);
        Deliver(writes, writesDone, true);
        wakeOnLoop = wakeStarted;
    }
    // The peer sees the end now; the descriptor itself closes with the last
    // reference, when no thread can be inside recv or sendmsg on it.
    ::shutdown(fd, SHUT_RDWR);
    DWORD ignored;
    if (IoLoop* loop = IoLoop::Get(ignored)) {
        loop->Remove(this);
        if (wakeOnLoop) {
            loop->Remove(&wake);
        }
    }
    Deliver(reads, readsDone);
}

void PipeStream::Disconnect() {
    {
        std::lock_guard<std::mutex> lock(writeLock);
        // Only between frames: inside one, the marker would be read as data.
        const bool between = !writes.pumping && (writes.head == nullptr || writes.head->headerDone == 0);
        // Out of band too: the client's parked writes then end as disconnected.
        flow.Page()->disconnected.store(1);
        if (between && writes.localError == ERROR_SUCCESS && writes.peerError == ERROR_SUCCESS) {
            FrameHeader marker{0, kFrameDisconnect};
            // Best effort: with the socket full the peer sees a plain end (109).
            [[maybe_unused]] ssize_t sent = ::send(fd, &marker, sizeof marker, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
    Shutdown(ERROR_PIPE_NOT_CONNECTED);
}

bool PipeStream::PeerClosed() {
    {
        std::lock_guard<std::mutex> lock(readLock);
        if (reads.peerError != ERROR_SUCCESS) {
            return true;
        }
    }
    pollfd probe{fd, POLLRDHUP, 0};
    return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void PipeStream::OnIoReady(uint32_t events) {
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        NoteReadiness(events);
        // Mark the readiness first: a driver ending right now then sees it.
        const bool driven = (driveState.fetch_or(kMissed) & kDriven) != 0;
        if (!driven) {
            driveState.fetch_and(~kMissed);
            if (reads.queued.load() > 0) {
                PumpReads(nullptr, false);
            }
        }
    }
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0 &&
        writes.queued.load() > 0) {
        PumpWrites(nullptr);
    }
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        PeerHungUp();
    }
    if ((events & EPOLLOUT) != 0) {
        std::lock_guard<std::mutex> lock(writeLock);
        if (writes.head == nullptr) {
            WantWritable(false);
        }
    }
}

int PipeStream::BeginDrive() {
    if (reads.queued.load() == 0 || (driveState.fetch_or(kDriven) & kDriven) != 0) {
        return -1;
    }
    return fd;
}

bool PipeStream::Drive(uint32_t events) {
    // A driver runs because its poll, or its wait set's epoll, reported input
    // (or a program asked): a read's first try must not trust an empty socket
    // it saw before that, since the I/O thread did not see this readiness.
    NoteReadiness(events);
    PumpReads(nullptr, false);
    return reads.queued.load() > 0;
}

void PipeStream::EndDrive() {
    if ((driveState.exchange(0) & kMissed) != 0 && reads.queued.load() > 0) {
        PumpReads(nullptr, false);
    }
}

}  // namespace winapi
