// Pipe helpers for the pipe cases: both ends opened with exactly the
// arguments the programs use, a connected pair, and one message sent across.
#pragma once

#include "conformance.h"

namespace conformance {

// A name no other run, and no other case of this run, uses.
std::wstring UniquePipeName();

// A server instance as ashgrove creates it, with maxInstances as given
// (ashgrove uses 10), and its buffer sizes (256 each).
HANDLE CreateServerEnd(const std::wstring& name, DWORD maxInstances = 10, DWORD outSize = 256,
                       DWORD inSize = 256, bool messageType = true);

// A client end as birchwick opens it: CreateFileW, then message read mode.
struct ClientOpen {
    OwnedHandle handle;
    DWORD error = 0;      // of the call that failed, 0 when both succeeded
    std::string failure;  // which call failed, for the report
};
// A byte pipe's client stays in byte read mode.
ClientOpen OpenClientEnd(const std::wstring& name, bool messageType = true);

struct PipePair {
    OwnedHandle server;
    OwnedHandle client;
};
// Creates an instance, starts an overlapped connect, opens a client and waits
// for the connect to complete. messageType false: a byte pipe, both ends in
// byte read mode.
std::string ConnectPair(const std::wstring& name, DWORD maxInstances, PipePair& pair, DWORD outSize = 256,
                        DWORD inSize = 256, bool messageType = true);

// Ends without FILE_FLAG_OVERLAPPED, whose calls wait: a server instance of
// one, and a client end in byte read mode until SetMessageReadMode.
HANDLE CreateSyncServerEnd(const std::wstring& name, DWORD pipeMode, DWORD outSize = 1024, DWORD inSize = 1024);
HANDLE OpenSyncClientEnd(const std::wstring& name);
std::string SetMessageReadMode(HANDLE pipe);

// Writes message on from (overlapped) while reading it on to with a buffer of
// readSize bytes, and checks that it arrives whole in one read.
std::string SendOne(HANDLE from, HANDLE to, const Bytes& message, DWORD readSize = 2048);

// Polls PeekNamedPipe until something is waiting on pipe.
std::string WaitForData(HANDLE pipe);

}  // namespace conformance
