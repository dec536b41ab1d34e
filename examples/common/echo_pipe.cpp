// The pipe side shared by the echo examples.
#include "echo_pipe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

namespace echo {
namespace {

// How long a client keeps trying while every instance is taken.
constexpr DWORD kBusyRetryMs = 10000;
// Counted by these pauses alone, a busy client sleeps up to 500 times before it gives up.
constexpr DWORD kBusyPauseMs = 20;
constexpr size_t kMaxNameLength = 200;

std::mutex sayLock;

// Spelled out as ranges, so the result does not depend on the locale. A backslash is refused, so
// NAME cannot add a further part to the pipe's path.
bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool IsPlainName(const char* name) {
    const size_t length = std::strlen(name);
    if (length == 0 || length > kMaxNameLength) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!IsNameCharacter(name[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::wstring PipeNameFromCommandLine(int argc, char** argv, const char* program, const char* role) {
    const std::string usage = std::string("usage: ") + program + " NAME\n" + role +
                              " on the pipe \\\\.\\pipe\\NAME (NAME: letters, digits, '.', '-', '_').\n";
    // Tested before the name check, because --help and -h consist of allowed characters and would
    // otherwise pass as pipe names.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                      std::strcmp(argv[1], "/?") == 0)) {
        std::fputs(usage.c_str(), stdout);
        std::exit(0);
    }
    if (argc != 2 || !IsPlainName(argv[1])) {
        std::fputs(usage.c_str(), stderr);
        std::exit(2);
    }
    // Plain ASCII, so each char is one wide character on every platform.
    std::wstring name = L"\\\\.\\pipe\\";
    for (const char* c = argv[1]; *c != '\0'; ++c) {
        name += static_cast<wchar_t>(*c);
    }
    return name;
}

// Returns INVALID_HANDLE_VALUE on failure, with the last error set. An instance made with
// overlapped true needs an OVERLAPPED for its connects, reads and writes.
HANDLE CreateEchoInstance(const std::wstring& name, bool overlapped) {
    return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | (overlapped ? FILE_FLAG_OVERLAPPED : 0),
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            kMaxInstances, kPipeBufferSize, kPipeBufferSize, 0, nullptr);
}

HANDLE OpenEchoPipe(const std::wstring& name, DWORD flags) {
    DWORD waited = 0;
    for (;;) {
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  flags, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            // A client's handle starts in byte read mode, whatever the pipe's type. Without this
            // switch, message boundaries would be lost and a read would not report
            // ERROR_MORE_DATA.
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
                // Saved first, since CloseHandle may replace the last error that the caller is to
                // read.
                const DWORD error = GetLastError();
                CloseHandle(pipe);
                SetLastError(error);
                return INVALID_HANDLE_VALUE;
            }
            return pipe;
        }
        // Busy lasts only until the server has its next instance listening.
        if (GetLastError() != ERROR_PIPE_BUSY || waited >= kBusyRetryMs) {
            // Any error but busy, such as a pipe that does not exist, ends the attempt at once
            // without a retry.
            return INVALID_HANDLE_VALUE;
        }
        Sleep(kBusyPauseMs);
        waited += kBusyPauseMs;
    }
}

// Call it directly after the failed call, before anything else can change the last error.
void ReportLastError(const char* what) { ReportError(what, GetLastError()); }

void ReportError(const char* what, DWORD error) {
    Say("error " + std::to_string(error) + ": " + what);
}

// The lock covers text, line end and flush together, so lines of several threads do not mix and a
// reader of redirected output sees each one at once.
void Say(const std::string& line) {
    std::lock_guard<std::mutex> hold(sayLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void WaitForQuitCommand() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line == "q") {
            return;
        }
    }
}

}  // namespace echo
