// Message framing over a Unix stream socket, with queued reads and writes.
// One thread at a time moves data on each side (whoever "pumps": a caller or
// the I/O thread), and holds no lock while it is inside recv or sendmsg.
#include "pipe_stream.h"

#include "kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace winapi {
namespace {

// Small messages are read into the look-ahead, several per recv; a read with
// at least this much room takes the rest of a long message straight into its
// own buffer.
constexpr uint32_t kAheadSize = 16 * 1024;
constexpr DWORD kDirectRead = 4 * 1024;

// Never destroyed: the I/O thread may complete I/O while static destructors run.
struct Eventless {
    std::mutex mutex;
    std::condition_variable done;
};
Eventless& EventlessCompletions() {
    static auto* eventless = new Eventless;
    return *eventless;
}

void CompleteRecord(OVERLAPPED* ov, IoResult result) {
    const bool eventless = ov->hEvent == nullptr;  // read first: the record may be reused after completion
    CompleteOverlapped(ov, result.error, result.bytes);
    if (eventless) {
        Eventless& waiters = EventlessCompletions();
        { std::lock_guard<std::mutex> lock(waiters.mutex); }
        waiters.done.notify_all();
    }
}

}  // namespace

void CompleteIo(OVERLAPPED* ov, SyncWaiter* waiter, IoResult result) {
    if (ov != nullptr) {
        CompleteRecord(ov, result);
    } else if (waiter != nullptr) {
        waiter->Complete(result);
    }
}

void WaitForEventlessCompletion(const OVERLAPPED* ov) {
    Eventless& waiters = EventlessCompletions();
    std::unique_lock<std::mutex> lock(waiters.mutex);
    waiters.done.wait(lock, [ov] { return OverlappedStatus(ov) != STATUS_PENDING; });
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

struct PipeStream::Completions {
    IoOp* head = nullptr;
    IoOp** tail = &head;
    void Add(IoOp* op) {
        op->next = nullptr;
        *tail = op;
        tail = &op->next;
    }
};

void PipeStream::Queue::Push(IoOp* op) {
    op->next = nullptr;
    if (tail != nullptr) {
        tail->next = op;
    } else {
        head = op;
    }
    tail = op;
    queued.fetch_add(1);
}

void PipeStream::Queue::Unlink(IoOp* op) {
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

PipeStream::PipeStream(int socket) : fd(socket), ahead(new char[kAheadSize]) {}

PipeStream::~PipeStream() {
    for (Queue* q : {&reads, &writes}) {
        while (IoOp* op = q->pool) {
            q->pool = op->next;
            delete op;
        }
    }
    if (wakeFd >= 0) {
        ::close(wakeFd);
    }
    ::close(fd);
}

uint32_t PipeStream::EpollEvents() {
    return EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
}

void PipeStream::Finish(Queue& q, IoOp* op, DWORD error, Completions& done) {
    q.Unlink(op);
    op->finished = true;
    op->result = IoResult{error, op->done};
    if (op->async) {
        done.Add(op);
    }
}

void PipeStream::FailAll(Queue& q, DWORD code, Completions& done, bool keepStartedWrite) {
    for (IoOp* op = q.head; op != nullptr;) {
        IoOp* next = op->next;
        const bool started = keepStartedWrite && op->headerDone > 0;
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
}

void PipeStream::Deliver(Queue& q, Completions& done) {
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
    // A thread in WaitForRead may sleep on a socket that has nothing more for it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (done.head != nullptr && &q == &reads && readWaiters.load() > 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wakeFd.load(), &one, sizeof one);
    }
    if (recycle != nullptr) {
        std::lock_guard<std::mutex> lock(&q == &reads ? readLock : writeLock);
        while (IoOp* op = recycle) {
            recycle = op->next;
            op->next = q.pool;
            q.pool = op;
        }
    }
}

// Queues `own` (lock held). False: another thread is pumping and will serve
// it, so `own` went to the pool if it must outlive the call.
bool PipeStream::Enqueue(Queue& q, IoOp& own, bool& pumpItself) {
    if (q.pumping) {
        q.Push(own.overlapped != nullptr ? q.ToPool(own) : (own.async = true, &own));
        q.again = true;
        pumpItself = false;
        return false;
    }
    own.async = false;
    q.Push(&own);
    q.pumping = true;
    pumpItself = true;
    return true;
}

// After pumping (lock held): did `own` end within the call? If not, its
// completion now goes the asynchronous way.
bool PipeStream::Conclude(Queue& q, IoOp& own) {
    if (own.finished) {
        return true;
    }
    if (own.overlapped != nullptr) {
        IoOp* copy = q.ToPool(own);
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
    } else {
        own.async = true;
    }
    return false;
}

// ---- Reads ----------------------------------------------------------------

void PipeStream::TakeHeader() {
    FrameHeader header;
    std::memcpy(&header, ahead.get() + aheadStart, sizeof header);
    aheadStart += sizeof header;
    if (header.kind == kFrameMessage) {
        inFrame = true;
        frameLeft = header.length;
        return;
    }
    if (header.kind == kFrameDisconnect && header.length == 0) {
        DropForDisconnect();
        return;
    }
    reads.peerError = ERROR_BROKEN_PIPE;  // not our framing: nothing after it can be trusted
    aheadStart = aheadEnd = scanAt = 0;
}

// DisconnectNamedPipe discards what this end has not read yet, so a read
// looks for the disconnect frame past everything it would deliver (lock held).
bool PipeStream::DisconnectAhead() {
    uint32_t at = scanAt;
    if (at < aheadStart || at > aheadEnd) {
        if (inFrame && frameLeft > AheadBytes()) {
            return false;  // the rest of this message is still in the socket
        }
        at = aheadStart + (inFrame ? frameLeft : 0);
    }
    FrameHeader header;
    while (aheadEnd - at >= sizeof header) {
        std::memcpy(&header, ahead.get() + at, sizeof header);
        if (header.kind != kFrameMessage) {
            return header.kind == kFrameDisconnect;
        }
        if (header.length > aheadEnd - at - sizeof header) {
            break;
        }
        at += sizeof header + header.length;
    }
    scanAt = at;
    return false;
}

void PipeStream::DropForDisconnect() {
    reads.peerError = ERROR_PIPE_NOT_CONNECTED;
    peerDisconnected.store(true, std::memory_order_release);
    aheadStart = aheadEnd = scanAt = 0;
    inFrame = false;
    frameLeft = 0;
}

// A write found the peer gone: was it a disconnect? Reads what the socket
// still holds into the look-ahead, if no reader is doing so right now.
bool PipeStream::ProbeDisconnect() {
    std::lock_guard<std::mutex> lock(readLock);
    if (!peerDisconnected.load() && !reads.pumping && reads.localError == ERROR_SUCCESS &&
        reads.peerError == ERROR_SUCCESS) {
        if (aheadStart > 0) {
            std::memmove(ahead.get(), ahead.get() + aheadStart, AheadBytes());
            scanAt = scanAt >= aheadStart ? scanAt - aheadStart : 0;
            aheadEnd -= aheadStart;
            aheadStart = 0;
        }
        const ssize_t n = ::recv(fd, ahead.get() + aheadEnd, kAheadSize - aheadEnd, MSG_DONTWAIT);
        if (n > 0) {
            aheadEnd += static_cast<uint32_t>(n);
        }
        if (DisconnectAhead()) {
            DropForDisconnect();
        }
    }
    return peerDisconnected.load();
}

// Moves what the look-ahead holds into queued reads and finishes those that
// are complete (lock held); says what has to be received next.
PipeStream::Need PipeStream::AdvanceReads(Completions& done, const Pump& pump, bool fillAhead) {
    for (;;) {
        IoOp* op = reads.head;
        if (op == nullptr) {
            const bool open = reads.peerError == ERROR_SUCCESS && reads.localError == ERROR_SUCCESS;
            return fillAhead && open && !pump.fresh ? Need::Ahead : Need::Nothing;
        }
        if (reads.localError != ERROR_SUCCESS || op->cancelled) {
            Finish(reads, op, reads.localError != ERROR_SUCCESS ? reads.localError : op->cancelCode, done);
            continue;
        }
        if (reads.peerError != ERROR_PIPE_NOT_CONNECTED && DisconnectAhead()) {
            DropForDisconnect();
        }
        if (reads.peerError == ERROR_PIPE_NOT_CONNECTED) {
            Finish(reads, op, ERROR_PIPE_NOT_CONNECTED, done);
            continue;
        }
        // Byte read mode joins messages, but only as long as data is at hand.
        const bool hasBytes = !op->messageMode && op->done > 0;
        DWORD outcome;
        if (inFrame && frameLeft > 0 && op->done < op->size) {
            if (AheadBytes() > 0) {
                const uint32_t n = std::min({AheadBytes(), static_cast<uint32_t>(op->size - op->done), frameLeft});
                std::memcpy(op->data + op->done, ahead.get() + aheadStart, n);
                aheadStart += n;
                op->done += n;
                frameLeft -= n;
                continue;
            }
            if (reads.peerError != ERROR_SUCCESS) {
                // The peer went in the middle of a message.
                Finish(reads, op, hasBytes ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_BROKEN_PIPE), done);
                continue;
            }
            if (!pump.wouldBlock) {
                return op->size - op->done >= kDirectRead ? Need::Direct : Need::Ahead;
            }
            if (!hasBytes) {
                return Need::Nothing;
            }
            outcome = ERROR_SUCCESS;
        } else if (inFrame && frameLeft > 0) {
            outcome = op->messageMode ? ERROR_MORE_DATA : ERROR_SUCCESS;  // the buffer is full
        } else if (inFrame) {
            if (!op->messageMode) {
                inFrame = false;
                continue;
            }
            outcome = ERROR_SUCCESS;  // a whole message
        } else {
            if (AheadBytes() >= sizeof(FrameHeader)) {
                TakeHeader();
                continue;
            }
            if (reads.peerError != ERROR_SUCCESS) {
                Finish(reads, op, hasBytes ? ERROR_SUCCESS : reads.peerError, done);
                continue;
            }
            if (!pump.wouldBlock) {
                return Need::Ahead;
            }
            if (!hasBytes) {
                return Need::Nothing;
            }
            outcome = ERROR_SUCCESS;
        }
        // Nothing is delivered before the socket has been read in this pump:
        // a disconnect may have come after an earlier call buffered the data.
        if (!pump.fresh && reads.peerError == ERROR_SUCCESS) {
            return Need::Ahead;
        }
        if (inFrame && frameLeft == 0) {
            inFrame = false;
        }
        Finish(reads, op, outcome, done);
    }
}

bool PipeStream::PumpReads(IoOp* own, bool fillAhead) {
    std::unique_lock<std::mutex> lock(readLock);
    bool pumpItself = true;
    if (own != nullptr) {
        if (!Enqueue(reads, *own, pumpItself)) {
            return false;
        }
    } else if (reads.pumping) {
        reads.again = true;
        return false;
    } else {
        reads.pumping = true;
    }
    Completions done;
    Pump pump;
    for (;;) {
        const Need need = AdvanceReads(done, pump, fillAhead);
        if (need == Need::Nothing) {
            if (pump.wouldBlock && reads.again) {
                pump.wouldBlock = false;
                reads.again = false;
                continue;
            }
            break;
        }
        IoOp* target = nullptr;
        char* at;
        size_t length;
        if (need == Need::Direct) {
            target = reads.head;
            target->busy = true;
            at = target->data + target->done;
            length = std::min(static_cast<uint32_t>(target->size - target->done), frameLeft);
        } else {
            if (aheadStart == aheadEnd) {
                aheadStart = aheadEnd = scanAt = 0;
            } else if (aheadStart > 0) {
                std::memmove(ahead.get(), ahead.get() + aheadStart, AheadBytes());
                scanAt = scanAt >= aheadStart ? scanAt - aheadStart : 0;
                aheadEnd -= aheadStart;
                aheadStart = 0;
            }
            if (aheadEnd == kAheadSize) {
                pump.fresh = true;  // full: what is behind it comes with the next reads
                continue;
            }
            at = ahead.get() + aheadEnd;
            length = kAheadSize - aheadEnd;
        }
        reads.again = false;
        lock.unlock();
        const ssize_t n = ::recv(fd, at, length, MSG_DONTWAIT);
        const int err = errno;
        lock.lock();
        if (target != nullptr) {
            target->busy = false;
        }
        // Only a read into the look-ahead shows what follows the message.
        pump.fresh = target == nullptr;
        if (n > 0) {
            if (target != nullptr) {
                target->done += static_cast<DWORD>(n);
                frameLeft -= static_cast<uint32_t>(n);
            } else {
                aheadEnd += static_cast<uint32_t>(n);
            }
        } else if (n == 0) {
            if (reads.peerError == ERROR_SUCCESS) {
                reads.peerError = ERROR_BROKEN_PIPE;
            }
        } else if (err == EAGAIN || err == EWOULDBLOCK) {
            pump.wouldBlock = true;
        } else if (err != EINTR && reads.peerError == ERROR_SUCCESS) {
            reads.peerError = ErrorFromErrno(err);
        }
    }
    // Ops cancelled while this thread owned them and that it did not reach.
    for (IoOp* op = reads.head; op != nullptr;) {
        IoOp* next = op->next;
        if (op->cancelled) {
            Finish(reads, op, op->cancelCode, done);  // own reports its result through the call
        }
        op = next;
    }
    reads.pumping = false;
    const bool finished = own != nullptr && Conclude(reads, *own);
    lock.unlock();
    Deliver(reads, done);
    return finished;
}

bool PipeStream::StartRead(IoOp& op) {
    return PumpReads(&op, false);
}

DWORD PipeStream::Peek(void* buffer, DWORD size, DWORD& copied, DWORD& available, DWORD& leftOfMessage) {
    PumpReads(nullptr, true);
    copied = available = leftOfMessage = 0;
    std::lock_guard<std::mutex> lock(readLock);
    if (reads.localError != ERROR_SUCCESS) {
        return reads.localError;
    }
    if (reads.head != nullptr) {
        return ERROR_SUCCESS;  // a waiting read takes whatever comes first
    }
    if (reads.peerError != ERROR_PIPE_NOT_CONNECTED && DisconnectAhead()) {
        DropForDisconnect();
    }
    if (reads.peerError == ERROR_PIPE_NOT_CONNECTED) {
        return ERROR_PIPE_NOT_CONNECTED;
    }
    if (!inFrame && AheadBytes() >= sizeof(FrameHeader)) {
        TakeHeader();
    }
    if (!inFrame) {
        return reads.peerError;
    }
    const uint32_t current = std::min(frameLeft, AheadBytes());
    leftOfMessage = frameLeft;
    available = current;
    copied = std::min(current, size);
    if (buffer != nullptr && copied > 0) {
        std::memcpy(buffer, ahead.get() + aheadStart, copied);
    }
    if (current == frameLeft) {
        // Later messages that are already in the look-ahead count as available too.
        uint32_t at = aheadStart + current;
        FrameHeader header;
        while (aheadEnd - at >= sizeof header) {
            std::memcpy(&header, ahead.get() + at, sizeof header);
            if (header.kind != kFrameMessage) {
                break;
            }
            at += sizeof header;
            const uint32_t present = std::min(header.length, aheadEnd - at);
            available += present;
            if (present < header.length) {
                break;
            }
            at += header.length;
        }
    }
    return ERROR_SUCCESS;
}

// ---- Writes ---------------------------------------------------------------

bool PipeStream::PumpWrites(IoOp* own) {
    std::unique_lock<std::mutex> lock(writeLock);
    if (own != nullptr) {
        DWORD refused = writes.localError;
        if (refused == ERROR_SUCCESS && peerDisconnected.load(std::memory_order_acquire)) {
            refused = ERROR_PIPE_NOT_CONNECTED;
        }
        if (refused == ERROR_SUCCESS) {
            refused = writes.peerError;
        }
        if (refused != ERROR_SUCCESS) {
            own->finished = true;
            own->result = IoResult{refused, 0};
            return true;
        }
        bool pumpItself;
        if (!Enqueue(writes, *own, pumpItself)) {
            return false;
        }
    } else if (writes.pumping) {
        writes.again = true;
        return false;
    } else {
        writes.pumping = true;
    }
    Completions done;
    bool wouldBlock = false;
    while (IoOp* op = writes.head) {
        if (writes.localError != ERROR_SUCCESS || (op->cancelled && op->headerDone == 0)) {
            Finish(writes, op, writes.localError != ERROR_SUCCESS ? writes.localError : op->cancelCode, done);
            continue;
        }
        if (writes.peerError != ERROR_SUCCESS) {
            Finish(writes, op, writes.peerError, done);
            continue;
        }
        if (op->headerDone == sizeof op->header && op->done == op->size) {
            Finish(writes, op, ERROR_SUCCESS, done);
            continue;
        }
        if (wouldBlock) {
            if (!writes.again) {
                break;
            }
            wouldBlock = false;
        }
        iovec parts[2];
        int count = 0;
        if (op->headerDone < sizeof op->header) {
            parts[count++] = {reinterpret_cast<char*>(&op->header) + op->headerDone,
                              sizeof op->header - op->headerDone};
        }
        if (op->done < op->size) {
            parts[count++] = {op->data + op->done, op->size - op->done};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        op->busy = true;
        writes.again = false;
        lock.unlock();
        // MSG_NOSIGNAL: a gone peer is ERROR_NO_DATA, never SIGPIPE.
        const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        const int err = errno;
        lock.lock();
        op->busy = false;
        if (n >= 0) {
            size_t sent = static_cast<size_t>(n);
            const size_t header = std::min(sent, sizeof op->header - op->headerDone);
            op->headerDone += static_cast<uint32_t>(header);
            op->done += static_cast<DWORD>(sent - header);
        } else if (err == EAGAIN || err == EWOULDBLOCK) {
            wouldBlock = true;
        } else if (err != EINTR) {
            writes.peerError = ErrorFromErrno(err);
            if (err == EPIPE || err == ECONNRESET) {
                // Windows: a write to a closed peer is "no data" (232), one that
                // was under way when it closed a broken pipe (109), and after a
                // disconnect both are "not connected" (233).
                lock.unlock();
                const bool disconnected = ProbeDisconnect();
                lock.lock();
                writes.peerError = disconnected ? static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED)
                                                : static_cast<DWORD>(ERROR_NO_DATA);
                for (IoOp* at = writes.head; at != nullptr;) {
                    IoOp* next = at->next;
                    const bool underWay = at->async || at->headerDone > 0;
                    Finish(writes, at, underWay && !disconnected ? static_cast<DWORD>(ERROR_BROKEN_PIPE)
                                                                 : writes.peerError, done);
                    at = next;
                }
            }
        }
    }
    for (IoOp* op = writes.head; op != nullptr;) {
        IoOp* next = op->next;
        if (op->cancelled && op->headerDone == 0) {
            Finish(writes, op, op->cancelCode, done);
        }
        op = next;
    }
    writes.pumping = false;
    const bool finished = own != nullptr && Conclude(writes, *own);
    lock.unlock();
    Deliver(writes, done);
    return finished;
}

bool PipeStream::StartWrite(IoOp& op) {
    op.header.length = op.size;
    op.header.kind = kFrameMessage;
    op.headerDone = 0;
    return PumpWrites(&op);
}

// ---- Ending ---------------------------------------------------------------

void PipeStream::CancelPending(DWORD code) {
    Completions readsDone;
    Completions writesDone;
    {
        std::lock_guard<std::mutex> lock(readLock);
        FailAll(reads, code, readsDone, false);
    }
    {
        std::lock_guard<std::mutex> lock(writeLock);
        FailAll(writes, code, writesDone, true);
    }
    Deliver(reads, readsDone);
    Deliver(writes, writesDone);
}

void PipeStream::Shutdown(DWORD code) {
    Completions readsDone;
    Completions writesDone;
    {
        std::lock_guard<std::mutex> lock(readLock);
        if (reads.localError == ERROR_SUCCESS) {
            reads.localError = code;
        }
        aheadStart = aheadEnd = 0;  // unread data goes with this end
        FailAll(reads, reads.localError, readsDone, false);
    }
    {
        std::lock_guard<std::mutex> lock(writeLock);
        if (writes.localError == ERROR_SUCCESS) {
            writes.localError = code;
        }
        FailAll(writes, writes.localError, writesDone, false);
    }
    // The peer sees the end now; the descriptor itself closes with the last
    // reference, when no thread can be inside recv or sendmsg on it.
    ::shutdown(fd, SHUT_RDWR);
    DWORD ignored;
    if (IoLoop* loop = IoLoop::Get(ignored)) {
        loop->Remove(this);
    }
    Deliver(reads, readsDone);
    Deliver(writes, writesDone);
}

void PipeStream::Disconnect() {
    {
        std::lock_guard<std::mutex> lock(writeLock);
        // Only between frames: inside one, the marker would be read as data.
        const bool between = !writes.pumping && (writes.head == nullptr || writes.head->headerDone == 0);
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

bool PipeStream::WaitForRead(const OVERLAPPED* ov) {
    {
        std::lock_guard<std::mutex> lock(readLock);
        bool queued = false;
        for (IoOp* op = reads.head; op != nullptr && !queued; op = op->next) {
            queued = op->overlapped == ov;
        }
        if (!queued) {
            return false;
        }
        if (wakeFd.load() < 0) {
            const int created = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (created < 0) {
                return false;
            }
            wakeFd.store(created);
        }
        readWaiters.fetch_add(1);
    }
    const int wake = wakeFd.load();
    while (OverlappedStatus(ov) == STATUS_PENDING) {
        PumpReads(nullptr, false);
        if (OverlappedStatus(ov) != STATUS_PENDING) {
            break;
        }
        pollfd wait[2] = {{fd, POLLIN | POLLRDHUP, 0}, {wake, POLLIN, 0}};
        ::poll(wait, 2, -1);
        if (wait[1].revents != 0) {
            uint64_t value;
            [[maybe_unused]] ssize_t got = ::read(wake, &value, sizeof value);
        }
    }
    readWaiters.fetch_sub(1);
    // Readiness the I/O thread left to this thread may concern other reads.
    if (reads.queued.load() > 0) {
        PumpReads(nullptr, false);
    }
    return true;
}

void PipeStream::OnIoReady(uint32_t events) {
    auto self = shared_from_this();
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 &&
        readWaiters.load() == 0 && reads.queued.load() > 0) {
        PumpReads(nullptr, false);
    }
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0 &&
        writes.queued.load() > 0) {
        PumpWrites(nullptr);
    }
}

}  // namespace winapi
