// UTF-8 encoding of code points and wide text, and its decoding.
#include "utf8/utf8.h"

#include <cstdint>

namespace utf8 {
namespace {

// wchar_t is signed on Linux: go through its unsigned width first.
char32_t CodeUnit(wchar_t c) {
    if constexpr (sizeof(wchar_t) == 2) {
        return static_cast<char16_t>(c);
    } else {
        return static_cast<char32_t>(static_cast<uint32_t>(c));
    }
}

// The length of the sequence that `lead` starts, with the bits the lead
// gives and the smallest code point the length may encode; 0 for a byte
// that starts none.
int SequenceLength(unsigned char lead, char32_t& value, char32_t& minimum) {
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

void AppendCodePoint(std::string& out, char32_t c) {
    if (c > 0x10FFFF || IsHighSurrogate(c) || IsLowSurrogate(c)) {
        c = kReplacementCharacter;
    }
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool AppendWide(std::string& out, const wchar_t* text, size_t count, Invalid invalid) {
    out.reserve(out.size() + count);
    for (size_t i = 0; i < count; ++i) {
        const char32_t c = CodeUnit(text[i]);
        if (!IsHighSurrogate(c) || i + 1 == count) {
            AppendCodePoint(out, c);  // a trailing high surrogate becomes U+FFFD here
            continue;
        }
        const char32_t next = CodeUnit(text[i + 1]);
        if (IsLowSurrogate(next)) {
            AppendCodePoint(out, 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00));
            ++i;
        } else if (invalid == Invalid::Refuse) {
            return false;
        } else {
            AppendCodePoint(out, kReplacementCharacter);
        }
    }
    return true;
}

bool Decode(const char* text, std::u32string& out, Invalid invalid) {
    out.clear();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (bytes[i] != 0) {
        char32_t value = 0;
        char32_t minimum = 0;
        const int length = SequenceLength(bytes[i], value, minimum);
        int taken = 1;
        while (length > 1 && taken < length && (bytes[i + taken] & 0xC0) == 0x80) {
            value = (value << 6) | (bytes[i + taken] & 0x3F);
            ++taken;
        }
        const bool whole = length > 0 && taken == length;
        const bool valid = whole && value >= minimum && value <= 0x10FFFF && !IsHighSurrogate(value) &&
                           !IsLowSurrogate(value);
        if (!valid && invalid == Invalid::Refuse) {
            out.clear();
            return false;
        }
        out += valid ? value : kReplacementCharacter;
        i += taken;
    }
    return true;
}

}  // namespace utf8
