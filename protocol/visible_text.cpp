// Control characters and invisible format characters of received text made visible.
#include "visible_text.h"

#include <cstdint>
#include <type_traits>

namespace protocol {

namespace {

void AppendHex(std::wstring& out, const wchar_t* prefix, uint32_t value, int digits) {
    static const wchar_t hexDigits[] = L"0123456789abcdef";
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out += hexDigits[(value >> shift) & 0xF];
    }
}

// Characters that reorder or hide the text around them on a terminal: the
// bidirectional embeddings, overrides, isolates and marks, the zero-width
// space and the byte order mark. The zero-width joiners stay: emoji
// sequences and several scripts need them.
bool IsInvisibleFormat(uint32_t value) {
    return (value >= 0x202A && value <= 0x202E) || (value >= 0x2066 && value <= 0x2069) ||
           value == 0x200B || value == 0x200E || value == 0x200F || value == 0x061C ||
           value == 0xFEFF;
}

}  // namespace

std::wstring VisibleText(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        const uint32_t value = static_cast<std::make_unsigned_t<wchar_t>>(c);
        switch (value) {
            case L'\n': out += L"\\n"; continue;
            case L'\r': out += L"\\r"; continue;
            case L'\t': out += L"\\t"; continue;
            case 0x1B: out += L"\\e"; continue;
            default: break;
        }
        if (value < 0x20 || value == 0x7F) {
            AppendHex(out, L"\\x", value, 2);
        } else if ((value >= 0x80 && value <= 0x9F) || value == 0x2028 || value == 0x2029 ||
                   IsInvisibleFormat(value)) {
            AppendHex(out, L"\\u", value, 4);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace protocol
