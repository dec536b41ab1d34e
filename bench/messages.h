// What every benchmark sends: a request the size of the client's first one
// (54 bytes) and a reply the size of one naming a three-digit thread id
// (62 bytes), both as the programs put text on the wire.
#pragma once

#include <cstddef>
#include <vector>

constexpr size_t requestSize = 54;
constexpr size_t replySize = 62;

// UTF-16LE followed by one NUL character.
inline std::vector<unsigned char> WireBytes(const char* ascii) {
    std::vector<unsigned char> bytes;
    for (const char* c = ascii; *c != '\0'; ++c) {
        bytes.push_back(static_cast<unsigned char>(*c));
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

inline const std::vector<unsigned char>& RequestBytes() {
    static const std::vector<unsigned char> bytes = WireBytes("Message 0 from process 812");
    return bytes;
}

inline const std::vector<unsigned char>& ReplyBytes() {
    static const std::vector<unsigned char> bytes = WireBytes("Message answered by thread 912");
    return bytes;
}
