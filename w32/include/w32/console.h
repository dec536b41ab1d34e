// The console streams of both widths on one standard output.
#pragma once

#include <string>

namespace w32 {

// Call once at the start of main, before any output: afterwards narrow
// (std::cout) and wide (std::wcout) lines both reach standard output, in the
// order written, wide text as UTF-8 on every platform (a character that
// cannot be converted shows as U+FFFD). Both streams may then be written
// from several threads at once.
void PrepareConsole();

// Writes text and a line end to std::wcout as one write, and flushes. A wide
// stream that failed (a character the output cannot show) is cleared, so that
// one bad line never swallows the later ones.
void WriteWideLine(const std::wstring& text);

// Writes text and a line end to std::cout as one write, and flushes, so that
// a line from another thread cannot land inside it.
void WriteLine(const std::string& text);

}  // namespace w32
