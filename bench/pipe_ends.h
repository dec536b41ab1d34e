// Both ends of a benchmark's pipe connection, opened and driven the way
// ashgrove and birchwick drive theirs: message mode, overlapped reads and
// writes, each completion waited for on an event. Plain Win32, so that the
// same code runs on winapi and, built with mingw-w64, under Wine.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);
        }
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle CreateEventHandle(BOOL manualReset);

// \\.\pipe\<stem> as a wide string.
std::wstring PipePath(const std::string& stem);

// One instance with the server's own parameters, except that any number of
// instances may exist (the pool takes 63 clients).
UniqueHandle CreateServerInstance(const std::wstring& name);
// Overlapped ConnectNamedPipe; throws when no client comes within timeoutMs.
void WaitForClient(HANDLE pipe, DWORD timeoutMs);
// Server end of the round trip: one overlapped read at a time, completed
// through WaitForMultipleObjects and GetOverlappedResult, each request
// answered with the reply. Returns the number answered once the client has
// gone; throws when no request comes within idleTimeoutMs.
unsigned ServeRoundTrips(HANDLE pipe, DWORD idleTimeoutMs);

// A client end as birchwick opens it, with its own event for writes and
// one for reads.
class CPipeClient {
public:
    // Retries for up to openTimeoutMs while the server has no free instance.
    CPipeClient(const std::wstring& name, DWORD openTimeoutMs);

    void Write(const void* data, DWORD size);
    // One whole message; returns its size.
    DWORD Read(void* buffer, DWORD capacity);
    // Writes the request and reads one reply of the reply's size.
    void RoundTrip();

    // Nanoseconds taken by count round trips after warmup untimed ones.
    double TimeRoundTrips(unsigned warmup, unsigned count);

private:
    UniqueHandle pipe;
    UniqueHandle writeEvent;
    UniqueHandle readEvent;
};
