// Text that came from another process, made safe to write to a terminal.
#pragma once

#include <string>

namespace protocol {

// Returns text with every control character (C0, DEL and C1, line ends and
// escape included) replaced by a visible escape, so that one message always
// stays one line and cannot drive the terminal. Ordinary text, non-ASCII
// letters included, is returned unchanged.
std::wstring VisibleText(const std::wstring& text);

}  // namespace protocol
