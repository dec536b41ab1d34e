// birchwick: the console thread writes numbered requests to the server's
// pipe; a reader thread prints every reply as it arrives.
#pragma once

#include <windows.h>

#include "w32/handles.h"

#include <atomic>
#include <istream>

namespace client {

extern const DWORD processId;     // taken once, before main runs
extern DWORD messageCounter;      // requests built so far; console thread only
extern std::atomic<bool> stopping;  // set just before the pipe is closed on "q"

// Opens the server's pipe in message mode into pipe. Throws ExWin32Error.
void OpenPipe(w32::CHandle& pipe);

// Writes the next numbered request as one message and waits until it is
// written. Throws ExWin32Error (no text) when the write fails.
void SendMessageToServer(HANDLE pipe);

// The reader thread: prints each reply on the wide output until a read fails.
DWORD WINAPI ReaderLoopFunc(LPVOID pipe);

void WriteMenu();

// Serves the menu's commands from in until "q" or the end of input, which
// both stop the reader: stopping is set, the pipe closed, the reader awaited.
void RunConsoleLoop(std::istream& in, w32::CHandle& pipe, const w32::CHandle& reader);

}  // namespace client
