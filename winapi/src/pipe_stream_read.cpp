// Reading message frames: the bounded look-ahead, the frame headers, reads
// that complete within the call or later, and PeekNamedPipe.
#include "pipe_stream.h"

#include "kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace winapi {

void PipeStream::TakeHeader() {
    FrameHeader header;
    std::memcpy(&header, ahead + aheadStart, sizeof header);
    aheadStart += sizeof header;
    if (header.kind == kFrameMessage) {
        inFrame = true;
        frameLeft = header.length;
        emptyFrame = header.length == 0;
        return;
    }
    if (header.kind == kFrameDisconnect && header.length == 0) {
        DropForDisconnect();
        return;
    }
    reads.peerError = ERROR_BROKEN_PIPE;  // not our framing: nothing after it can be trusted
    aheadStart = aheadEnd = 0;
    scanAt = kScanUnknown;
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
        std::memcpy(&header, ahead + at, sizeof header);
        if (header.kind != kFrameMessage) {
            return header.kind == kFrameDisconnect && header.length == 0;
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
    aheadStart = aheadEnd = 0;
    scanAt = kScanUnknown;
    inFrame = false;
    frameLeft = 0;
}

// Moves what is unread to the front of the look-ahead, to make room behind
// it (lock held). The scan mark is only a shortcut: unknown is always safe.
void PipeStream::CompactAhead() {
    if (aheadStart == aheadEnd) {
        aheadStart = aheadEnd = 0;
        scanAt = kScanUnknown;
    } else if (aheadStart > 0) {
        std::memmove(ahead, ahead + aheadStart, AheadBytes());
        scanAt = scanAt >= aheadStart && scanAt != kScanUnknown ? scanAt - aheadStart : kScanUnknown;
        aheadEnd -= aheadStart;
        aheadStart = 0;
    }
}

bool PipeStream::GrowAhead(uint32_t wanted) {
    if (wanted <= aheadCapacity || aheadCapacity >= kAheadSize) {
        return false;
    }
    uint32_t capacity = aheadCapacity;
    while (capacity < wanted && capacity < kAheadSize) {
        capacity *= 2;
    }
    capacity = std::min(capacity, kAheadSize);
    std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
    if (!grown) {
        return false;  // reads go on through the smaller one, in more pieces
    }
    CompactAhead();
    std::memcpy(grown.get(), ahead, aheadEnd);
    aheadGrown = std::move(grown);
    ahead = aheadGrown.get();
    aheadCapacity = capacity;
    return true;
}

uint32_t PipeStream::AheadWanted() const {
    const IoOp* op = reads.head;
    if (op == nullptr || !inFrame) {
        return 0;
    }
    const uint32_t takes = std::min(frameLeft, static_cast<uint32_t>(op->size - op->done));
    // The next header too, so that a run of such messages needs no recv for it alone.
    return AheadBytes() + takes + static_cast<uint32_t>(sizeof(FrameHeader));
}

bool PipeStream::KnownEmpty() const {
    return emptyAt != kNotEmpty && !hangUpSeen.load() && readiness.load() == emptyAt &&
           incoming->sent.load() == emptySent;
}

void PipeStream::NoteReadiness(uint32_t events) {
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        hangUpSeen.store(true);
    }
    readiness.fetch_add(1);
}

ssize_t PipeStream::Receive(char* at, size_t length, int& err, bool& empty) {
    if (plainReceive) {
        const ssize_t n = ::recv(fd, at, length, MSG_DONTWAIT);
        err = errno;
        empty = n < 0 ? err == EAGAIN || err == EWOULDBLOCK : n > 0 && static_cast<size_t>(n) < length;
        return n;
    }
    iovec part{at, length};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    err = errno;
    // Less than asked for means the queue ran dry, unless the read stopped at
    // descriptors a peer sent along (which the kernel drops, saying so).
    empty = n < 0 ? err == EAGAIN || err == EWOULDBLOCK
                  : n > 0 && static_cast<size_t>(n) < length && (message.msg_flags & MSG_CTRUNC) == 0;
    plainReceive = descriptorsRefused && empty;
    return n;
}

// A write found the peer gone: was it a disconnect? Reads what the socket
// still holds into the look-ahead, if no reader is doing so right now.
bool PipeStream::ProbeDisconnect() {
    std::lock_guard<std::mutex> lock(readLock);
    if (!peerDisconnected.load() && !reads.pumping && reads.localError == ERROR_SUCCESS &&
        reads.peerError == ERROR_SUCCESS) {
        CompactAhead();
        const ssize_t n = ::recv(fd, ahead + aheadEnd, aheadCapacity - aheadEnd, MSG_DONTWAIT);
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
            return fillAhead && open && !pump.fresh ? Need::Fresh : Need::Nothing;
        }
        // A read cancelled after it took bytes, or while a message (its
        // header, or the rest of the current one) is at hand already, takes
        // what is at hand and ends when the pump does (below): those bytes
        // came before the cancel did.
        const bool messageAtHand = inFrame ? frameLeft == 0 || AheadBytes() > 0
                                           : AheadBytes() >= sizeof(FrameHeader);
        if (reads.localError != ERROR_SUCCESS || (op->cancelled && op->done == 0 && !messageAtHand)) {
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
                std::memcpy(op->data + op->done, ahead + aheadStart, n);
                aheadStart += n;
                op->done += n;
                frameLeft -= n;
                consumed += n;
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
            // Byte read mode joins messages; an empty one ends a read that
            // holds nothing yet, as on Windows, with 0 bytes.
            if (!op->messageMode && (hasBytes || !emptyFrame)) {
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
            return Need::Fresh;
        }
        if (inFrame && frameLeft == 0) {
            inFrame = false;
        }
        Finish(reads, op, outcome, done);
    }
}

bool PipeStream::PumpReads(IoOp* own, bool fillAhead, bool waitForPump) {
    std::unique_lock<std::mutex> lock(readLock);
    if (own == nullptr && waitForPump && reads.pumping) {
        // The pumping thread looks once more (again), and delivers what it
        // finds before it lets the pump go.
        reads.again = true;
        ++pumpWaiters;
        PumpEnded().wait(lock, [this] { return !reads.pumping; });
        --pumpWaiters;
        return false;
    }
    if (!TakePump(reads, own)) {
        return false;
    }
    Completions done;
    Pump pump;
    // Only a read's own first try trusts an empty socket without a look:
    // every other pump runs because readiness (or a peek) asks for a look.
    bool mayTrustEmpty = own != nullptr;
    for (;;) {
        const Need need = AdvanceReads(done, pump, fillAhead);
        if (need == Need::Nothing) {
            if (pump.wouldBlock && reads.again) {
                pump.wouldBlock = false;
                reads.again = false;
                mayTrustEmpty = false;
                continue;
            }
            break;
        }
        if (need != Need::Fresh && mayTrustEmpty && KnownEmpty()) {
            pump.wouldBlock = true;  // as recv would say, one syscall fewer
            continue;
        }
        IoOp* target = nullptr;
        char* at;
        size_t length;
        if (need == Need::Direct) {
            target = reads.head;
            target->busy = true;
            at = target->data + target->done;
            length = std::min(static_cast<uint32_t>(target->size - target->done), frameLeft);
            // These bytes are this read's from now on: a long message's writer may wait for them.
            PublishConsumed(consumed + length);
        } else {
            CompactAhead();
            if (need == Need::Ahead) {
                GrowAhead(AheadWanted());
            }
            if (aheadEnd == aheadCapacity) {
                pump.fresh = true;  // full: what is behind it comes with the next reads
                continue;
            }
            at = ahead + aheadEnd;
            length = aheadCapacity - aheadEnd;
        }
        reads.again = false;
        const uint64_t seen = readiness.load();
        const uint64_t sentSeen = incoming->sent.load();
        lock.unlock();
        int err = 0;
        bool empty = false;
        const ssize_t n = Receive(at, length, err, empty);
        lock.lock();
        emptyAt = empty ? seen : kNotEmpty;
        emptySent = sentSeen;
        if (target != nullptr) {
            target->busy = false;
        }
        // Only a read into the look-ahead shows what follows the message.
        pump.fresh = target == nullptr;
        if (n > 0) {
            if (target != nullptr) {
                target->done += static_cast<DWORD>(n);
                frameLeft -= static_cast<uint32_t>(n);
                consumed += static_cast<uint64_t>(n);
            } else {
                aheadEnd += static_cast<uint32_t>(n);
                // A peek reports what is there up to the cap: a full look-ahead
                // grows and looks again.
                if (fillAhead && aheadEnd == aheadCapacity && GrowAhead(aheadCapacity + 1)) {
                    pump.fresh = false;
                }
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
            // own reports its result through the call
            Finish(reads, op, op->done == 0 ? op->cancelCode : CancelledPartReadResult(*op), done);
        }
        op = next;
    }
    PublishConsumed(consumed + PendingReadTakes());
    PublishWaitingRead();
    reads.pumping = false;
    if (pumpWaiters > 0) {
        PumpEnded().notify_all();  // they take the lock after Deliver below
    }
    const bool finished = own != nullptr && Conclude(reads, *own);
    // Under the lock, as writes are: the next pump's completions come after these.
    Deliver(reads, done, true);
    return finished;
}

// What the oldest pending read takes of the current message once its bytes
// come (lock held). On Windows a pending read takes a write's bytes at once,
// so they count as read for the writer's quota.
uint64_t PipeStream::PendingReadTakes() const {
    const IoOp* head = reads.head;
    if (head == nullptr || (head->cancelled && head->done == 0) || !inFrame || reads.localError != ERROR_SUCCESS) {
        return 0;
    }
    return std::min<uint64_t>(head->size - head->done, frameLeft);
}

// A read that waits between messages, for the next one (lock held).
void PipeStream::PublishWaitingRead() {
    const IoOp* head = reads.head;
    const bool waiting = head != nullptr && !head->cancelled && head->done == 0 && !inFrame &&
                         reads.localError == ERROR_SUCCESS && reads.peerError == ERROR_SUCCESS;
    const uint64_t room = waiting ? head->size : 0;
    if (room == roomPublished && (room == 0 || consumed == readAtPublished)) {
        return;
    }
    incoming->readRoom.store(0);
    if (room != 0) {
        incoming->readAt.store(consumed);
        incoming->readRoom.store(room);
    }
    readAtPublished = consumed;
    roomPublished = room;
}

bool PipeStream::StartRead(IoOp& op) {
    const bool finished = PumpReads(&op, false);
    if (std::shared_ptr<PipeStream> peer = LocalPeer()) {
        peer->TakeCredit();
    }
    return finished;
}

DWORD PipeStream::Peek(void* buffer, DWORD size, bool joinWrites, DWORD& copied, DWORD& available,
                       DWORD& leftOfMessage) {
    PumpReads(nullptr, true);
    copied = available = leftOfMessage = 0;
    std::unique_lock<std::mutex> lock(readLock);
    // Another thread's pump may be taking bytes from the socket right now,
    // with the lock released: until it is done they are in neither place,
    // and a peek from a second thread would see nothing of them. A pump
    // never blocks, so this wait is short.
    while (reads.pumping) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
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
    available = current;
    copied = std::min(current, size);
    if (buffer != nullptr && copied > 0) {
        std::memcpy(buffer, ahead + aheadStart, copied);
    }
    if (buffer != nullptr && copied == current && current < frameLeft && copied < size && !reads.pumping) {
        // The rest of the message follows in the socket: copy on from there
        // without taking it (no pump runs, so nobody takes from it meanwhile).
        const size_t more = std::min<size_t>(size - copied, frameLeft - current);
        const ssize_t n = ::recv(fd, static_cast<char*>(buffer) + copied, more, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            copied += static_cast<DWORD>(n);
        }
    }
    leftOfMessage = frameLeft - copied;  // what a read of the peeked size would leave
    if (current == frameLeft) {
        // Later messages that are already in the look-ahead count as available
        // too; a byte pipe's peek copies their bytes on as a read would take them.
        uint32_t at = aheadStart + current;
        FrameHeader header;
        while (aheadEnd - at >= sizeof header) {
            std::memcpy(&header, ahead + at, sizeof header);
            if (header.kind != kFrameMessage) {
                break;
            }
            at += sizeof header;
            const uint32_t present = std::min(header.length, aheadEnd - at);
            available += present;
            if (joinWrites && buffer != nullptr && copied < size) {
                const uint32_t more = std::min(present, size - copied);
                std::memcpy(static_cast<char*>(buffer) + copied, ahead + at, more);
                copied += more;
            }
            if (present < header.length) {
                break;
            }
            at += header.length;
        }
    }
    // Everything the writer has begun to write and this end has not read,
    // the bytes of a write still pending included, as on Windows; what the
    // look-ahead shows is the floor (a peer that is not winapi publishes nothing).
    const uint64_t written = incoming->written.load();
    if (reads.peerError == ERROR_SUCCESS && written > consumed && written - consumed > available) {
        available = static_cast<DWORD>(std::min<uint64_t>(written - consumed, UINT32_MAX));
    }
    if (joinWrites) {
        // Windows' count for a byte pipe, which has no message: 0 less what was peeked.
        leftOfMessage = 0 - copied;
    }
    return ERROR_SUCCESS;
}

}  // namespace winapi
