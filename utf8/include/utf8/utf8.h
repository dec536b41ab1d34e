// UTF-8 encoding and decoding, one converter for every part of the system:
// wide text (UTF-16, or UTF-32 where wchar_t is 32-bit) to UTF-8, and UTF-8
// to code points, each with a lossy and a strict way of meeting what is no
// valid text.
#pragma once

#include <cstddef>
#include <string>

namespace utf8 {

constexpr char32_t kReplacementCharacter = 0xFFFD;

constexpr bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

constexpr bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// What a conversion does with what is no valid text: writes U+FFFD in its
// place, or refuses the whole text (the functions say which faults each
// refuses).
enum class Invalid { Replace, Refuse };

// Appends c as UTF-8; a value that is no character (a surrogate, anything
// past U+10FFFF) as U+FFFD.
void AppendCodePoint(std::string& out, char32_t c);

// Appends exactly count wide characters, NULs included, as UTF-8, with no
// byte-order mark. A surrogate pair becomes one four-byte sequence; where
// wchar_t is 32-bit a code point above U+FFFF is taken as it is, and a pair
// of surrogate units still converts as one character. A high surrogate
// followed by anything but a low surrogate is refused (false, `out` as far
// as it got) or becomes U+FFFD. A high surrogate as the last character, a
// low surrogate alone, and a value that is no code point become U+FFFD in
// both ways, so that what is appended is always well-formed UTF-8.
bool AppendWide(std::string& out, const wchar_t* text, size_t count, Invalid invalid);

// Decodes UTF-8 up to its first NUL into code points. Refused, or each
// written as one U+FFFD together with the continuation bytes that follow its
// lead byte (as MultiByteToWideChar does): a stray continuation byte, a byte
// that starts no sequence, an overlong form, a surrogate, a code point past
// U+10FFFF, a sequence cut short. Refused: false, and `out` is empty.
bool Decode(const char* text, std::u32string& out, Invalid invalid);

}  // namespace utf8
