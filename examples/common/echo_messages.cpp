// The echo examples' messages and their check.
#include "echo_messages.h"

#include <algorithm>

namespace echo {

// The sizes run from 0 to 25 * 4096 + 7 = 102407 bytes. With reads of 4096, the 4097-byte message
// takes two reads (4096 + 1) and the last one 26.
std::vector<Bytes> ClientMessages() {
    const DWORD sizes[] = {0, 1, 100, kPipeBufferSize, kPipeBufferSize + 1, 25 * kPipeBufferSize + 7};
    std::vector<Bytes> messages;
    // The seed starts at 1 and runs on from message to message, so each run sends the same bytes;
    // the first is 198. Unsigned arithmetic wraps on overflow by definition.
    unsigned seed = 1;
    for (DWORD size : sizes) {
        Bytes message(size);
        for (BYTE& byte : message) {
            seed = seed * 1103515245u + 12345u;
            byte = static_cast<BYTE>(seed >> 16);
        }
        messages.push_back(message);
    }
    return messages;
}

const BYTE* BufferOf(const Bytes& message) {
    static const BYTE none = 0;
    return message.empty() ? &none : message.data();
}

bool CheckEcho(size_t index, size_t total, const Bytes& sent, const Bytes& echo) {
    const std::string head = "echo " + std::to_string(index + 1) + " of " + std::to_string(total) + ": ";
    if (echo == sent) {
        Say(head + std::to_string(sent.size()) + " bytes ok");
        return true;
    }
    if (echo.size() != sent.size()) {
        Say(head + std::to_string(sent.size()) + " bytes sent, " + std::to_string(echo.size()) +
            " came back");
        return false;
    }
    // The sizes are equal here, so mismatch stays inside echo, and the contents differ, so it
    // stops before the end. The position counts from 0.
    const size_t first = static_cast<size_t>(std::mismatch(sent.begin(), sent.end(), echo.begin()).first -
                                             sent.begin());
    Say(head + std::to_string(sent.size()) + " bytes sent, differing from byte " + std::to_string(first));
    return false;
}

int ClientResult(size_t matched, size_t total) {
    if (matched == total) {
        Say("all " + std::to_string(total) + " echoes matched");
        return 0;
    }
    Say(std::to_string(matched) + " of " + std::to_string(total) + " echoes matched");
    return 1;
}

// The buffer only grows: with 4096 bytes held it becomes 8192. Growing may move it, so no read may
// be pending on an earlier room.
BYTE* CIncomingMessage::Room() {
    if (bytes.size() < size + kPipeBufferSize) {
        bytes.resize(size + kPipeBufferSize);
    }
    return bytes.data() + size;
}

bool CIncomingMessage::Add(DWORD count) {
    // 256 full reads make exactly 1048576 bytes and still pass; one byte more fails.
    size += std::min(count, kPipeBufferSize);
    return size <= kMaxMessageSize;
}

}  // namespace echo
