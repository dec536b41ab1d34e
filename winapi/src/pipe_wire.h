// What travels on a pipe's Unix socket: the hello exchanged when a client
// opens a pipe, and the frame header in front of every message.
#pragma once

#include <cstdint>

namespace winapi {

constexpr uint32_t kPipeMagic = 0x50495057;  // "WPIP" in memory order
constexpr uint16_t kPipeVersion = 1;

// Client to server, sent right after connect.
struct HelloRequest {
    uint32_t magic;
    uint16_t version;
    uint16_t access;  // kAccessRead | kAccessWrite: what the client opened the pipe for
};
constexpr uint16_t kAccessRead = 1;
constexpr uint16_t kAccessWrite = 2;

// Server to client, sent at once by the server's I/O thread.
struct HelloReply {
    uint32_t magic;
    uint16_t version;
    uint8_t status;
    uint8_t flags;
};
enum HelloStatus : uint8_t {
    kHelloOk = 0,
    kHelloBusy = 1,    // no free instance
    kHelloDenied = 2,  // the pipe's direction does not allow the requested access
};
constexpr uint8_t kHelloMessageType = 1;  // the pipe was created with PIPE_TYPE_MESSAGE

static_assert(sizeof(HelloRequest) == 8 && sizeof(HelloReply) == 8, "hello is 8 bytes each way");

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

}  // namespace winapi
