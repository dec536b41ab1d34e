// What the three echo examples share on the pipe: the name from the command
// line, the parameters of every instance, a client's open, and how a failed
// call is reported. Plain Win32, as the servers and clients themselves.
#pragma once

#include <windows.h>

#include <string>

namespace echo {

// Each direction's quota, and the size of one read: a message longer than
// this arrives in several reads, ended by ERROR_MORE_DATA.
constexpr DWORD kPipeBufferSize = 4096;
// Every server keeps at most this many instances, connected or listening, so
// that a client that opens and opens again cannot make it grow without end.
constexpr DWORD kMaxInstances = 64;
// A server holds a whole message before it echoes it; a longer one ends
// that client's connection rather than the server's memory.
constexpr DWORD kMaxMessageSize = 1 << 20;

// \\.\pipe\NAME for the one argument NAME (letters, digits, '.', '-', '_'),
// or the usage on stderr and exit code 2 for anything else. --help, -h and
// /? print the usage on stdout and exit 0.
std::wstring PipeNameFromCommandLine(int argc, char** argv, const char* program, const char* role);

// One instance of the examples' pipe: duplex, message mode, local clients only.
HANDLE CreateEchoInstance(const std::wstring& name, bool overlapped);

// A client end in message read mode, retried for a while when every instance
// is busy. INVALID_HANDLE_VALUE when it failed; the last error says why.
HANDLE OpenEchoPipe(const std::wstring& name, DWORD flags);

// "error CODE: WHAT" on stdout, flushed; the code is the thread's last error.
void ReportLastError(const char* what);
void ReportError(const char* what, DWORD error);
// One line on stdout, flushed, whole even when several threads print.
void Say(const std::string& line);

// Reads standard input until a line "q" or its end: how a server is told to stop.
void WaitForQuitCommand();

}  // namespace echo
