// The pipe protocol's texts and the one conversion between a text and its
// wire bytes. The wire is UTF-16LE on every platform; where wchar_t holds
// UTF-32, characters above U+FFFF travel as surrogate pairs and pairs that
// arrive become one character again.
#include "protocol.h"

#include "utf8/utf8.h"

#include <cstdint>
#include <type_traits>

namespace protocol {

const wchar_t* const pipeName = L"\\\\.\\Pipe\\NamedPipe";

namespace {

using utf8::IsHighSurrogate;
using utf8::IsLowSurrogate;
using utf8::kReplacementCharacter;

// One character as UTF-16 code units; returns how many (1 or 2). With a
// 16-bit wchar_t every character is one unit, as it stands.
int ToUnits(wchar_t c, char16_t units[2]) {
    const uint32_t value = static_cast<uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(c));
    if (value <= 0xFFFF) {
        units[0] = static_cast<char16_t>(value);
        return 1;
    }
    if (value > 0x10FFFF) {
        units[0] = static_cast<char16_t>(kReplacementCharacter);  // no code point
        return 1;
    }
    const uint32_t offset = value - 0x10000;
    units[0] = static_cast<char16_t>(0xD800 + (offset >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
    return 2;
}

char16_t UnitAt(const unsigned char* bytes, size_t index) {
    return static_cast<char16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

}  // namespace

std::wstring RequestText(DWORD counter, DWORD processId) {
    return L"Message " + std::to_wstring(counter) + L" from process " +
           std::to_wstring(processId);
}

std::wstring ReplyText(DWORD threadId) {
    return L"Message answered by thread " + std::to_wstring(threadId);
}

size_t WireSize(const std::wstring& text) {
    size_t units = 0;
    char16_t scratch[2];
    for (wchar_t c : text) {
        units += ToUnits(c, scratch);
    }
    return 2 * (units + 1);
}

size_t EncodeWireText(const std::wstring& text, unsigned char* out, size_t capacity) {
    const size_t needed = WireSize(text);
    if (needed > capacity) {
        return 0;
    }
    size_t at = 0;
    auto put = [&](char16_t unit) {
        out[at++] = static_cast<unsigned char>(unit & 0xFF);
        out[at++] = static_cast<unsigned char>(unit >> 8);
    };
    char16_t units[2];
    for (wchar_t c : text) {
        const int n = ToUnits(c, units);
        for (int i = 0; i < n; ++i) {
            put(units[i]);
        }
    }
    put(0);
    return at;
}

std::vector<unsigned char> EncodeWireText(const std::wstring& text) {
    std::vector<unsigned char> bytes(WireSize(text));
    EncodeWireText(text, bytes.data(), bytes.size());
    return bytes;
}

std::wstring DecodeWireText(const unsigned char* bytes, size_t count, size_t maxCharacters,
                            size_t& omitted) {
    const size_t units = count / 2;  // an odd last byte is no whole character
    std::wstring text;
    omitted = 0;
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = UnitAt(bytes, i);
        if (unit == 0) {
            break;
        }
        wchar_t characters[2] = {static_cast<wchar_t>(unit), 0};
        size_t length = 1;
        if (IsHighSurrogate(unit) && i + 1 < units && IsLowSurrogate(UnitAt(bytes, i + 1))) {
            const char16_t low = UnitAt(bytes, ++i);
            if constexpr (sizeof(wchar_t) == 4) {
                characters[0] = static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            } else {
                characters[1] = static_cast<wchar_t>(low);  // kept together with its partner
                length = 2;
            }
        }
        // Once one character is left out, so is everything after it.
        if (omitted == 0 && length <= maxCharacters - text.size()) {
            text.append(characters, length);  // an unpaired surrogate stays as it came
        } else {
            omitted += length;
        }
    }
    return text;
}

std::wstring DecodeWireText(const unsigned char* bytes, size_t count) {
    size_t omitted = 0;
    return DecodeWireText(bytes, count, std::wstring::npos, omitted);
}

}  // namespace protocol
