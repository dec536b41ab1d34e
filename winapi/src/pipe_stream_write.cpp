// Writing message frames: one frame per write, sent from the caller's buffer,
// never two frames interleaved, and the codes of a peer that went away.
#include "pipe_stream.h"

#include "kernel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

namespace winapi {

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
    }
    if (own != nullptr && own->size == 0 && !own->messageMode) {
        // A byte pipe has no messages: an empty write sends nothing.
        own->finished = true;
        own->result = IoResult{ERROR_SUCCESS, 0};
        return true;
    }
    if (!TakePump(writes, own)) {
        return own != nullptr && own->finished;  // an empty message, queued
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
            SentWhole(op, done);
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
        op->busy = true;
        writes.again = false;
        lock.unlock();
        const ssize_t n = Send(parts, count);
        const int err = errno;
        if (n > 0) {
            // Only the pumping thread counts, so no read-modify-write is needed.
            outgoing->sent.store(++sendsCounted, std::memory_order_release);
        }
        lock.lock();
        op->busy = false;
        if (n >= 0) {
            size_t sent = static_cast<size_t>(n);
            const size_t header = std::min(sent, sizeof op->header - op->headerDone);
            op->headerDone += static_cast<uint32_t>(header);
            op->done += static_cast<DWORD>(sent - header);
            if (!op->counted && op->headerDone > 0) {
                // Counted once it has begun to go out, which makes it
                // impossible to cancel: a write cancelled before never counts.
                op->counted = true;
                writtenEnd += op->size;
                op->flowEnd = writtenEnd;
                outgoing->written.store(writtenEnd);
            }
        } else if (err == EAGAIN || err == EWOULDBLOCK) {
            wouldBlock = true;
        } else if (err != EINTR) {
            writes.peerError = ErrorFromErrno(err);
            if (err == EPIPE || err == ECONNRESET) {
                // Windows: a write to a closed peer is "no data" (232), one that
                // was under way when it closed a broken pipe (109), and after a
                // disconnect both are "not connected" (233).
                lock.unlock();
                // The shared page says so even when the marker could not be sent.
                const bool disconnected =
                    ProbeDisconnect() || (!server && flow.Page()->disconnected.load() != 0);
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
    if (wouldBlock && writes.head != nullptr) {
        WantWritable(true);  // under the lock, so that no disarm can overtake it
    }
    writes.pumping = false;
    const bool finished = own != nullptr && Conclude(writes, *own);
    Deliver(writes, done, true);
    return finished;
}

ssize_t PipeStream::Send(const iovec* parts, int count) {
    // MSG_NOSIGNAL: a gone peer is ERROR_NO_DATA, never SIGPIPE.
    constexpr int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    // A short frame goes out as one buffer: the kernel takes a plain send
    // for less than a message header and its vector.
    char joined[kJoinedSend];
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += parts[i].iov_len;
    }
    if (total <= sizeof joined) {
        size_t at = 0;
        for (int i = 0; i < count; ++i) {
            std::memcpy(joined + at, parts[i].iov_base, parts[i].iov_len);
            at += parts[i].iov_len;
        }
        return ::send(fd, joined, total, flags);
    }
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = static_cast<size_t>(count);
    return ::sendmsg(fd, &message, flags);
}

bool PipeStream::StartWrite(IoOp& op) {
    op.header.length = op.size;
    op.header.kind = kFrameMessage;
    op.headerDone = 0;
    const bool finished = PumpWrites(&op);
    if (std::shared_ptr<PipeStream> peer = LocalPeer()) {
        peer->TakeWrittenData();
        TakeCredit();  // what those reads took may complete writes of ours
    }
    return finished;
}

}  // namespace winapi
