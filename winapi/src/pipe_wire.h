// What travels on a pipe's Unix socket: the hello exchanged when a client
// opens a pipe, and the frame header in front of every message; and the page
// both ends of a connection share for flow control.
#pragma once

#include <atomic>
#include <cstdint>

namespace winapi {

constexpr uint32_t kPipeMagic = 0x50495057;  // "WPIP" in memory order
constexpr uint16_t kPipeVersion = 2;

// Client to server, sent right after connect.
struct HelloRequest {
    uint32_t magic;
    uint16_t version;
    uint16_t access;  // kAccessRead | kAccessWrite: what the client opened the pipe for
};
constexpr uint16_t kAccessRead = 1;
constexpr uint16_t kAccessWrite = 2;

// Server to client, sent at once by the server's I/O thread. An OK answer
// carries two descriptors (SCM_RIGHTS): the sealed memfd of the connection's
// SharedFlow page and the client's end of its wake socket pair.
struct HelloReply {
    uint32_t magic;
    uint16_t version;
    uint8_t status;
    uint8_t flags;
    uint32_t inQuota;   // the server's in-buffer size: what the client may have unread at the server
    uint32_t outQuota;  // the server's out-buffer size: the other way
};
enum HelloStatus : uint8_t {
    kHelloOk = 0,
    kHelloBusy = 1,    // no free instance
    kHelloDenied = 2,  // the pipe's direction does not allow the requested access
};
constexpr uint8_t kHelloMessageType = 1;  // the pipe was created with PIPE_TYPE_MESSAGE

static_assert(sizeof(HelloRequest) == 8 && sizeof(HelloReply) == 16, "hello is 8 bytes, the answer 16");

// Each WriteFile is one frame; both ends run on this machine, so host order.
struct FrameHeader {
    uint32_t length;  // payload bytes that follow
    uint32_t kind;
};
enum FrameKind : uint32_t {
    kFrameMessage = 1,
    kFrameDisconnect = 2,  // the server called DisconnectNamedPipe; no payload
};
static_assert(sizeof(FrameHeader) == 8, "frame header is 8 bytes");

// Flow control: a write completes once the bytes written and not yet read,
// its own included, fit in the reading end's quota. Each reader publishes
// what it has consumed here, so that the ordinary path needs no message for
// it; a writer whose write waits says from which count on it may complete,
// and only then does the reader wake it, with a byte on the wake socket.
struct FlowCounters {
    std::atomic<uint64_t> consumed;  // payload bytes the reader has taken
    std::atomic<uint64_t> wanted;    // 0, or the count at which the writer's oldest waiting write completes
    // A read waiting with nothing of the next message yet: the message's
    // offset and the read's size (0: none). On Windows such a read takes a
    // write's bytes at once, so they count as read when the write is sent.
    // Stored room 0, offset, room; read room, offset, room again.
    std::atomic<uint64_t> readAt;
    std::atomic<uint64_t> readRoom;
    // Sends the writer has made, counted once each is in the socket: a
    // reader that found the socket empty trusts that only while this stands
    // still, so that data a call has written is there for the next read
    // before the reader's own readiness report comes. On a cache line of
    // their own with the next: the writer stores them on every write, the
    // reader the counts above on every read.
    alignas(64) std::atomic<uint64_t> sent;
    // Payload bytes of the writes the writer has begun: on Windows a
    // pending write's bytes are in the pipe, so a peek counts them all.
    std::atomic<uint64_t> written;
};
// Which stream of which process an end is, so that two ends in one process
// find each other and complete each other's operations within the call.
struct FlowEndId {
    std::atomic<uint32_t> process;  // 0 until the end has said
    std::atomic<uint64_t> stream;
};
struct SharedFlow {
    FlowCounters toServer;
    FlowCounters toClient;
    std::atomic<uint32_t> disconnected;  // the server called DisconnectNamedPipe
    FlowEndId server;
    FlowEndId client;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the counters are shared between processes");

}  // namespace winapi
