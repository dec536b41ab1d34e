// The console streams of both widths on one standard output.
#pragma once

#include <windows.h>

#include <cstddef>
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

// Writes text with no line end (a prompt) to std::cout, and flushes.
void WriteText(const std::string& text);

// The console lines that wait for a console that takes nothing, in bytes.
constexpr size_t consoleQueueBytes = 64 * 1024;

// From this call on, WriteLine, WriteWideLine and WriteText only queue their
// text for one thread that writes it to standard output in the order it was
// queued: a console that takes nothing (a paused terminal, a pipe that nobody
// reads) never holds up a caller. Text that finds consoleQueueBytes queued is
// left out and counted; once there is room again, or the queue has been
// written, the line "[... <n> console lines left out]" stands in its place.
// Throws ExWin32Error "CreateThread ConsoleWriterFunc".
void StartConsoleWriter();

// Waits up to timeoutMs until everything queued has been written. False when
// the console has not taken it by then: the process may then end only
// through ExitProcess, as the writer may hold standard output for good.
// Without the writer, true at once.
bool FinishConsoleOutput(DWORD timeoutMs);

}  // namespace w32
