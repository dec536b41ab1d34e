// UTF-16 to UTF-8, for exception messages built from wide texts and for wide
// console output where the platform's wide stream cannot be trusted. The
// conversion itself is utf8/utf8.h's.
#pragma once

#include <cstddef>
#include <string>

namespace w32 {

// Converts the text up to its first NUL to UTF-8, with no byte-order mark.
// A surrogate pair becomes one four-byte sequence; where wchar_t is 32-bit a
// code point above U+FFFF is taken as it is, and a pair of surrogate code
// units still converts as one character. A high surrogate followed by
// anything but a low surrogate throws std::range_error("bad conversion").
// A high surrogate as the last character, a low surrogate alone, and (with a
// 32-bit wchar_t) a value that is no code point each become U+FFFD, so the
// result is always well-formed UTF-8.
std::string Utf16ToUtf8(const std::wstring& text);

// The same conversion for exactly count characters, NULs included, that never
// throws: every character that cannot be converted becomes U+FFFD.
std::string Utf16ToUtf8Lossy(const wchar_t* text, size_t count);

}  // namespace w32
