// Text that came from another process, made safe to write to a terminal.
#pragma once

#include <string>

namespace protocol {

// Returns text with every control character (C0, DEL and C1, line ends and
// escape included) replaced by a visible escape, so that one message always
// stays one line and cannot drive the terminal. Ordinary text, non-ASCII
// letters and the backslash included, is returned unchanged.
//
// The escapes:
//   line feed \n, carriage return \r, tab \t, escape \e
//   any other C0 character and DEL: \x and two lower-case hex digits (\x07, \x7f)
//   C1 characters U+0080..U+009F, and the Unicode line and paragraph
//   separators U+2028 and U+2029: \u and four lower-case hex digits (\u0085)
// A backslash in the text is not doubled: the result is for reading, not for
// turning back into the original.
std::wstring VisibleText(const std::wstring& text);

}  // namespace protocol
