// birchwick: the console thread writes numbered requests to the server's
// pipe; a reader thread prints every reply as it arrives.
#pragma once

#include <windows.h>

#include "w32/handles.h"

#include <atomic>
#include <istream>
#include <string>

namespace client {

extern const DWORD processId;     // taken once, before main runs
extern DWORD messageCounter;      // requests built so far; console thread only
extern std::atomic<bool> stopping;  // set just before the reader is stopped on "q"

// Writes a failure line on the narrow output; the program then exits 1.
void ReportFailure(const std::string& line);

// 1 once a failure was reported, else 0.
int ExitCode();

// Opens the server's pipe in message mode into pipe. Throws ExWin32Error.
void OpenPipe(w32::CHandle& pipe);

// Writes the next numbered request as one message and waits until it is
// written. Throws ExWin32Error (no text) when the write fails.
void SendMessageToServer(HANDLE pipe);

// The reader thread: prints each reply on the wide output until a read fails
// or the reader is asked to stop.
DWORD WINAPI ReaderLoopFunc(LPVOID pipe);

// Starts ReaderLoopFunc on pipe into reader. Throws ExWin32Error when the
// events it needs cannot be created; a thread that cannot start leaves reader
// invalid, and the program runs on without replies.
void StartReader(const w32::CHandle& pipe, w32::CHandle& reader);

// After the console thread failed (a write, say): lets the reader end and
// write its own line before the program does, since the same cause (the
// server gone) usually fails its read too; if it is still reading after a
// moment, the pipe is closed under it. Closes the pipe in any case.
void EndReaderAfterFailure(w32::CHandle& pipe, const w32::CHandle& reader);

void WriteMenu();

// Serves the menu's commands from in until "q" or the end of input; at the
// end of input it first waits for the replies still due. Both then quit:
// stopping is set, the pipe closed, the reader awaited.
void RunConsoleLoop(std::istream& in, w32::CHandle& pipe, const w32::CHandle& reader);

// What "q" does, for a console control event, on its own thread: stopping is
// set and the reader stopped and awaited, without touching the pipe handle
// that the console thread may be writing on. Runs at most once, and not at
// all when RunConsoleLoop has quit already (it then waits for that to end).
void QuitFromControlEvent(const w32::CHandle& reader);

}  // namespace client
