// UTF-8 decoding for the ANSI forms of the calls.
#include "utf8.h"

#include <cstdint>

namespace winapi {
namespace {

constexpr wchar_t kReplacement = 0xFFFD;

// The length of the sequence that `lead` starts and the smallest code point
// it may encode, or 0 for a byte that starts none.
int SequenceLength(unsigned char lead, uint32_t& minimum, uint32_t& value) {
    if (lead < 0x80) {
        value = lead;
        minimum = 0;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        value = lead & 0x1F;
        minimum = 0x80;
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        value = lead & 0x0F;
        minimum = 0x800;
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        value = lead & 0x07;
        minimum = 0x10000;
        return 4;
    }
    return 0;
}

}  // namespace

std::wstring WideFromUtf8(const char* text) {
    std::wstring out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (bytes[i] != 0) {
        uint32_t minimum = 0;
        uint32_t value = 0;
        const int length = SequenceLength(bytes[i], minimum, value);
        int taken = 1;
        while (length > 1 && taken < length && (bytes[i + taken] & 0xC0) == 0x80) {
            value = (value << 6) | (bytes[i + taken] & 0x3F);
            ++taken;
        }
        const bool whole = length > 0 && taken == length;
        const bool valid = whole && value >= minimum && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
        out += valid ? static_cast<wchar_t>(value) : kReplacement;
        // One U+FFFD for a bad sequence with the continuation bytes it has.
        i += taken;
    }
    return out;
}

}  // namespace winapi
