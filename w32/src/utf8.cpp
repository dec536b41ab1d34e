// UTF-16 (or, with a 32-bit wchar_t, UTF-32 that may hold surrogate pairs)
// to UTF-8.
#include "w32/utf8.h"

#include <cstdint>
#include <stdexcept>

namespace w32 {

namespace {

// wchar_t is signed on Linux: go through its unsigned width first.
char32_t CodeUnit(wchar_t c) {
    if constexpr (sizeof(wchar_t) == 2) {
        return static_cast<char16_t>(c);
    } else {
        // A negative wchar_t such as -1 turns into 0xFFFFFFFF, which AppendUtf8 sees as above
        // 0x10FFFF and replaces.
        return static_cast<char32_t>(static_cast<uint32_t>(c));
    }
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || IsHighSurrogate(c) || IsLowSurrogate(c)) {
        c = replacementCharacter;
    }
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // For example U+20AC: the shifts give 0x2, 0x02 and 0x2C after masking, so the bytes are
        // E2 82 AC.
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

enum class BrokenPair { Throw, Replace };

std::string Convert(const wchar_t* text, size_t count, BrokenPair onBrokenPair) {
    std::string out;
    // One byte per unit is enough for plain ASCII; the string grows by itself for longer
    // sequences.
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const char32_t c = CodeUnit(text[i]);
        // The test for the last index also guards the read of text[i + 1] below. A low surrogate
        // met here has no partner before it, and AppendUtf8 replaces it.
        if (!IsHighSurrogate(c) || i + 1 == count) {
            AppendUtf8(out, c);  // a trailing high surrogate becomes U+FFFD here
            continue;
        }
        const char32_t next = CodeUnit(text[i + 1]);
        if (IsLowSurrogate(next)) {
            // For example D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i
            // then skips the low half.
            AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00));
            ++i;
        } else if (onBrokenPair == BrokenPair::Throw) {
            throw std::range_error("bad conversion");
        } else {
            // Only the high surrogate is replaced. The unit after it is not consumed: D83D
            // followed by 'A' gives U+FFFD and then 'A'.
            AppendUtf8(out, replacementCharacter);
        }
    }
    return out;
}

}  // namespace

std::string Utf16ToUtf8(const std::wstring& text) {
    const size_t end = text.find(L'\0');
    const size_t count = end == std::wstring::npos ? text.size() : end;
    return Convert(text.data(), count, BrokenPair::Throw);
}

std::string Utf16ToUtf8Lossy(const wchar_t* text, size_t count) {
    return Convert(text, count, BrokenPair::Replace);
}

}  // namespace w32
