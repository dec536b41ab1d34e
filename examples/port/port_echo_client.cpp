// port_echo_client: the client of port_echo_server, of the same model. Its
// pipe end is associated with a completion port of its own, and each write
// and read completes there, taken by GetQueuedCompletionStatus.
//
//   port_echo_client NAME
//
// Prints one line per echo and a last one; exits 0 only when every echo
// matched what was sent, 1 otherwise.
#include "echo_messages.h"
#include "echo_pipe.h"

#include <windows.h>

namespace {

constexpr ULONG_PTR kPipeKey = 1;

// The outcome of the operation that a call started, taken from the port:
// ERROR_SUCCESS, ERROR_MORE_DATA (a read that delivered the first part of a
// longer message) or the error that failed the call or the operation.
DWORD Await(HANDLE port, BOOL started, OVERLAPPED& overlapped, DWORD& bytes) {
    // Only a failure at once queues nothing; success and ERROR_MORE_DATA at
    // once come through the port too.
    if (!started && GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA) {
        return GetLastError();
    }
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &done, INFINITE);
    const DWORD result = ok ? ERROR_SUCCESS : GetLastError();
    if (done != &overlapped || key != kPipeKey) {
        // Not ours, though nothing else uses this port: the port failed.
        return result == ERROR_SUCCESS ? ERROR_INVALID_HANDLE : result;
    }
    return result;
}

DWORD WriteMessage(HANDLE pipe, HANDLE port, const echo::Bytes& message) {
    OVERLAPPED overlapped{};
    DWORD bytes = 0;
    const BOOL started =
        WriteFile(pipe, echo::BufferOf(message), static_cast<DWORD>(message.size()), nullptr, &overlapped);
    const DWORD result = Await(port, started, overlapped, bytes);
    return result == ERROR_SUCCESS && bytes != message.size() ? ERROR_GEN_FAILURE : result;
}

DWORD ReadMessage(HANDLE pipe, HANDLE port, echo::Bytes& message) {
    message.clear();
    for (;;) {
        const size_t size = message.size();
        message.resize(size + echo::kPipeBufferSize);
        OVERLAPPED overlapped{};
        DWORD bytes = 0;
        const BOOL started = ReadFile(pipe, message.data() + size, echo::kPipeBufferSize, nullptr, &overlapped);
        const DWORD result = Await(port, started, overlapped, bytes);
        message.resize(size + bytes);
        if (result != ERROR_MORE_DATA) {
            return result;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::wstring name = echo::PipeNameFromCommandLine(argc, argv, "port_echo_client",
                                                            "Sends a few messages and checks their echoes");
    HANDLE pipe = echo::OpenEchoPipe(name, FILE_FLAG_OVERLAPPED);
    if (pipe == INVALID_HANDLE_VALUE) {
        echo::ReportLastError("CreateFileW");
        return 1;
    }
    // A new port with the pipe associated, in one call.
    HANDLE port = CreateIoCompletionPort(pipe, nullptr, kPipeKey, 1);
    if (port == nullptr) {
        echo::ReportLastError("CreateIoCompletionPort");
        return 1;
    }
    const std::vector<echo::Bytes> messages = echo::ClientMessages();
    size_t matched = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        DWORD result = WriteMessage(pipe, port, messages[i]);
        if (result != ERROR_SUCCESS) {
            echo::ReportError("WriteFile", result);
            return 1;
        }
        echo::Bytes reply;
        result = ReadMessage(pipe, port, reply);
        if (result != ERROR_SUCCESS) {
            echo::ReportError("ReadFile", result);
            return 1;
        }
        matched += echo::CheckEcho(i, messages.size(), messages[i], reply) ? 1 : 0;
    }
    CloseHandle(pipe);
    CloseHandle(port);
    return echo::ClientResult(matched, messages.size());
}
