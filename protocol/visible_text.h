// Text that came from another process, made safe to write to a terminal.
#pragma once

#include <string>

namespace protocol {

// Returns text with every control character (C0, DEL and C1, line ends and
// escape included) replaced by a visible escape, so that one message always
// stays one line and cannot drive the terminal, and every invisible
// character that reorders or hides text, so that a line reads as what was
// sent. Ordinary text in any script, emoji sequences with their zero-width
// joiners, and the backslash are returned unchanged.
//
// The escapes:
//   line feed \n, carriage return \r, tab \t, escape \e
//   any other C0 character and DEL: \x and two lower-case hex digits (\x07, \x7f)
//   C1 characters U+0080..U+009F, the Unicode line and paragraph separators
//   U+2028 and U+2029, the bidirectional embeddings and overrides
//   U+202A..U+202E, isolates U+2066..U+2069, marks U+200E, U+200F and U+061C,
//   the zero-width space U+200B and the byte order mark U+FEFF: \u and four
//   lower-case hex digits (\u0085, \u202e)
// A backslash in the text is not doubled: the result is for reading, not for
// turning back into the original.
std::wstring VisibleText(const std::wstring& text);

}  // namespace protocol
