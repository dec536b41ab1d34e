// The messages of the echo examples: what a client sends and how it checks
// each echo, and how a server gathers a message that comes in several reads.
#pragma once

#include "echo_pipe.h"

#include <windows.h>

#include <string>
#include <vector>

namespace echo {

using Bytes = std::vector<BYTE>;

// The client's messages, in order: an empty one, small ones, one of exactly
// the pipe's buffer, one just over it, and one many times over it. Each has
// bytes of its own, so that an echo of another message does not pass.
std::vector<Bytes> ClientMessages();

// A buffer for a read or write of the message, never null (not even for an
// empty message, which some platforms refuse as a null buffer).
const BYTE* BufferOf(const Bytes& message);

// Prints "echo N of TOTAL: SIZE bytes ok", or what differs; true when the echo matched.
bool CheckEcho(size_t index, size_t total, const Bytes& sent, const Bytes& echo);
// Prints the client's last line; returns its exit code: 0 only when every echo matched.
int ClientResult(size_t matched, size_t total);

// One message arriving in reads of up to kPipeBufferSize bytes.
class CIncomingMessage {
public:
    // Room for the next read, at the end of what came so far. Valid until
    // the next call of Room or Clear.
    BYTE* Room();
    DWORD RoomSize() const { return kPipeBufferSize; }
    // Counts what the read put into the room; false once the message is
    // longer than a server holds.
    bool Add(DWORD count);
    const BYTE* Data() const { return bytes.data(); }
    DWORD Size() const { return size; }
    void Clear() { size = 0; }

private:
    Bytes bytes;
    DWORD size = 0;
};

}  // namespace echo
