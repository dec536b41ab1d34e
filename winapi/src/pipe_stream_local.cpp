// Two ends of one connection in one process: a write completes the peer's
// pending reads before WriteFile returns, and a read completes the peer's
// writes it made room for before ReadFile returns, as Windows' kernel does
// within the call. Between processes the peer's own threads do it, when
// they see the socket or the wake-up, or a program that looks without
// waiting (Poll) does it itself.
#include "pipe_stream.h"

#include <unordered_map>

#include <sys/epoll.h>
#include <unistd.h>

namespace winapi {
namespace {

// Never destroyed: streams may end while static destructors run.
struct alignas(kCacheLine) LocalStreams {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::weak_ptr<PipeStream>> bySerial;
};
LocalStreams& Streams() {
    static auto* streams = new LocalStreams;
    return *streams;
}

}  // namespace

void PipeStream::SayWhoWeAre(const std::shared_ptr<PipeStream>& stream, bool findable) {
    if (findable) {
        LocalStreams& streams = Streams();
        std::lock_guard<std::mutex> lock(streams.mutex);
        streams.bySerial[stream->serial] = stream;
    }
    FlowEndId& id = stream->server ? stream->flow.Page()->server : stream->flow.Page()->client;
    id.stream.store(stream->serial);
    id.process.store(static_cast<uint32_t>(::getpid()));
}

void PipeStream::Forget() {
    LocalStreams& streams = Streams();
    std::lock_guard<std::mutex> lock(streams.mutex);
    auto found = streams.bySerial.find(serial);
    if (found != streams.bySerial.end() && found->second.expired()) {
        streams.bySerial.erase(found);
    }
}

std::shared_ptr<PipeStream> PipeStream::LocalPeer() {
    // localPeer is written once, before the place says Local, and never
    // again: once the place is known, nothing is locked.
    PeerPlace place = peerPlace.load(std::memory_order_acquire);
    if (place == PeerPlace::Remote) {
        return nullptr;
    }
    if (place == PeerPlace::Local) {
        return localPeer.lock();
    }
    // Looked for under the registry's lock, which few calls of a stream
    // take. The peer found is let go after the lock: the last reference
    // would take it again, in Forget.
    std::shared_ptr<PipeStream> peer;
    LocalStreams& streams = Streams();
    std::lock_guard<std::mutex> registry(streams.mutex);
    place = peerPlace.load(std::memory_order_acquire);
    if (place != PeerPlace::Unknown) {
        return place == PeerPlace::Local ? localPeer.lock() : nullptr;
    }
    const FlowEndId& id = server ? flow.Page()->client : flow.Page()->server;
    const uint32_t process = id.process.load();
    if (process == 0) {
        return nullptr;  // not there yet: ask again next time
    }
    if (process != static_cast<uint32_t>(::getpid())) {
        peerPlace.store(PeerPlace::Remote, std::memory_order_release);
        return nullptr;
    }
    // A page of the same user may say anything: the peer found here is only
    // ever asked to look at its own socket and counts, which any stream may do.
    auto found = streams.bySerial.find(id.stream.load());
    if (found != streams.bySerial.end()) {
        peer = found->second.lock();
    }
    if (peer == nullptr || peer.get() == this) {
        peerPlace.store(PeerPlace::Remote, std::memory_order_release);
        return nullptr;
    }
    localPeer = peer;
    peerPlace.store(PeerPlace::Local, std::memory_order_release);
    return peer;
}

void PipeStream::TakeWrittenData() {
    // A thread that waits on the read's event watches the socket itself and
    // is woken by the kernel for these bytes: taking them here too would wake
    // it for nothing, so the read completes there, a wake-up later.
    if (adopter.load() != nullptr || (driveState.load() & kDriven) != 0) {
        return;
    }
    if (reads.queued.load() > 0) {
        PumpReads(nullptr, false, true);
        return;
    }
    // A read that another thread has just taken off the queue is being
    // delivered under the lock: it is whole once the lock is free.
    std::lock_guard<std::mutex> lock(readLock);
}

void PipeStream::TakeCredit() {
    Completions done;
    // Also when nothing is parked: a write completing on another thread
    // right now is delivered under the lock, and whole once it is free.
    std::lock_guard<std::mutex> lock(writeLock);
    CompleteCredited(done);
    ArmWanted(done);
    Deliver(writes, done, true);
}

void PipeStream::Poll() {
    if (reads.queued.load() > 0) {
        NoteReadiness(EPOLLIN);
        PumpReads(nullptr, false, true);
    }
    TakeCredit();
    // A read completion that another thread is delivering right now (it
    // stores the result, then sets the event, under the lock) is whole once
    // the lock is free: the caller sees the event set with the result.
    std::lock_guard<std::mutex> lock(readLock);
}

}  // namespace winapi
