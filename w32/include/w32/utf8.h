// UTF-16 to UTF-8, for exception messages built from wide texts.
#pragma once

#include <string>

namespace w32 {

// Converts the text up to its first NUL to UTF-8, with no byte-order mark.
// A surrogate pair becomes one four-byte sequence; where wchar_t is 32-bit a
// code point above U+FFFF is taken as it is, and a pair of surrogate code
// units still converts as one character. A high surrogate followed by
// anything but a low surrogate throws std::range_error("bad conversion").
std::string Utf16ToUtf8(const std::wstring& text);

}  // namespace w32
