// Flow control as Windows does it: the reading end's buffer size is a quota
// that decides when a write completes, not when its bytes travel. Bytes go
// to the peer's socket at once; a write sent whole completes once the bytes
// written and not yet read, its own included, fit in the quota, and waits
// ("parked") until the reader has taken enough. The reader's count lives in
// the connection's shared page, so the ordinary path sends nothing for it;
// a parked writer says what it waits for, and only then does the reader
// wake it through the wake socket.
#include "pipe_stream.h"

#include "kernel.h"

#include <algorithm>
#include <cerrno>

#include <sys/epoll.h>
#include <sys/socket.h>

namespace winapi {

DWORD PipeStream::StartFlow(const std::shared_ptr<PipeStream>& stream, bool peerMayBeLocal) {
    DWORD error;
    IoLoop* loop = IoLoop::Get(error);
    if (loop == nullptr) {
        return error;
    }
    SayWhoWeAre(stream, peerMayBeLocal);
    {
        std::lock_guard<std::mutex> lock(stream->writeLock);
        stream->wakeStarted = true;
    }
    return loop->Add(std::shared_ptr<IoSource>(stream, &stream->wake), stream->flow.WakeFd(), EPOLLIN | EPOLLET);
}

std::shared_ptr<EventSource> PipeStream::WriteSource(const std::shared_ptr<PipeStream>& stream) {
    std::lock_guard<std::mutex> lock(stream->writeLock);
    return stream->wakeStarted ? std::shared_ptr<EventSource>(stream, &stream->wake) : nullptr;
}

// The loop's reference and a driving wait's keep the stream alive while
// they run.
void PipeStream::FlowWake::OnIoReady(uint32_t) {
    stream.OnCredit();
}

int PipeStream::FlowWake::BeginDrive() {
    return stream.WritesWaiting() ? stream.WakeFd() : -1;
}

bool PipeStream::FlowWake::Drive(uint32_t) {
    return stream.OnCredit() && stream.WritesWaiting();
}

bool PipeStream::Credited(const IoOp& op) const {
    // Both counts only grow; one the peer made up only harms its own pipe.
    uint64_t read = outgoing->consumed.load();
    if (op.flowEnd <= read + writeQuota) {
        return true;
    }
    // A read waiting for this very message takes what fits of it at once.
    const uint64_t start = op.flowEnd - op.size;
    const uint64_t room = outgoing->readRoom.load();
    const uint64_t at = outgoing->readAt.load();
    if (room != 0 && at == start && outgoing->readRoom.load() == room) {
        read = std::max(read, start + std::min<uint64_t>(room, op.size));
    }
    return op.flowEnd <= read + writeQuota;
}

void PipeStream::CompleteCredited(Completions& done) {
    while (parked.head != nullptr && Credited(*parked.head)) {
        Finish(parked, parked.head, ERROR_SUCCESS, done);
    }
}

void PipeStream::SentWhole(IoOp* op, Completions& done) {
    CompleteCredited(done);
    // An empty message adds nothing to the quota, and waits for no write before it.
    if (op->size == 0 || (parked.head == nullptr && Credited(*op))) {
        Finish(writes, op, ERROR_SUCCESS, done);
        return;
    }
    writes.Unlink(op);
    op->parked = true;
    parked.Push(op);
    if (hungUp) {
        Finish(parked, op, hangUpError, done);
        return;
    }
    ArmWanted(done);
}

void PipeStream::ArmWanted(Completions& done) {
    for (;;) {
        if (parked.head == nullptr) {
            outgoing->wanted.store(0);
            return;
        }
        // Not credited, so flowEnd > consumed + quota >= quota: never 0.
        outgoing->wanted.store(parked.head->flowEnd - writeQuota);
        // The reader publishes its count, then looks at ours; we publish
        // ours, then look at its count: one of us sees the other (all
        // sequentially consistent), so no wake-up is lost.
        if (!Credited(*parked.head)) {
            return;
        }
        CompleteCredited(done);
    }
}

void PipeStream::FailParked(DWORD code, Completions& done) {
    while (parked.head != nullptr) {
        Finish(parked, parked.head, code, done);
    }
}

void PipeStream::PeerHungUp() {
    Completions done;
    {
        std::lock_guard<std::mutex> lock(writeLock);
        if (!hungUp) {
            hungUp = true;
            // Windows: a client's write waiting when the server disconnects
            // ends as "not connected" (233); one whose reader closed, as a
            // broken pipe (109).
            hangUpError = !server && flow.Page()->disconnected.load() != 0
                              ? static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED)
                              : static_cast<DWORD>(ERROR_BROKEN_PIPE);
        }
        FailParked(hangUpError, done);
        Deliver(writes, done, true);
    }
}

bool PipeStream::WritesWaiting() const {
    return writes.queued.load() > 0 || parked.queued.load() > 0;
}

bool PipeStream::OnCredit() {
    char drained[64];
    ssize_t n;
    while ((n = ::recv(flow.WakeFd(), drained, sizeof drained, MSG_DONTWAIT)) > 0) {
    }
    Completions done;
    {
        std::lock_guard<std::mutex> lock(writeLock);
        CompleteCredited(done);
        ArmWanted(done);
        Deliver(writes, done, true);
    }
    return n != 0;  // 0: the peer is gone, and the main socket says how
}

void PipeStream::PublishConsumed(uint64_t count) {
    // Never back: a read that took bytes on account and then ended without
    // them leaves the count ahead until the real reads catch up.
    if (count <= consumedPublished) {
        return;
    }
    consumedPublished = count;
    incoming->consumed.store(count);
    uint64_t wanted = incoming->wanted.load();
    while (wanted != 0 && count >= wanted) {
        // Whoever clears the request sends the one wake-up for it.
        if (incoming->wanted.compare_exchange_weak(wanted, 0)) {
            const char credit = 1;
            // A full wake socket already holds a wake-up the writer has yet to see.
            [[maybe_unused]] ssize_t sent = ::send(flow.WakeFd(), &credit, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            return;
        }
    }
}

}  // namespace winapi
