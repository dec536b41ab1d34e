// routine_echo_client: the client of routine_echo_server, of the same model.
// Each write and read is a WriteFileEx or ReadFileEx call whose completion
// routine runs while this one thread waits alertably in SleepEx.
//
//   routine_echo_client NAME
//
// Prints one line per echo and a last one; exits 0 only when every echo
// matched what was sent, 1 otherwise.
#include "echo_messages.h"
#include "echo_pipe.h"

#include <windows.h>

namespace {

// One call's completion, filled in by its routine.
struct CCompletion {
    OVERLAPPED overlapped{};
    bool done = false;
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;

    CCompletion() { overlapped.hEvent = this; }  // the Ex calls leave hEvent to us
};

void CALLBACK DoneRoutine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    CCompletion& completion = *static_cast<CCompletion*>(overlapped->hEvent);
    completion.done = true;
    completion.error = error;
    completion.bytes = bytes;
}

// Waits until the routine of a call that returned started has run; false
// with the last error set when the call or the operation failed. With
// ERROR_MORE_DATA the operation delivered bytes: that is for the caller.
bool Await(BOOL started, CCompletion& completion) {
    // A read that delivers the first part of a longer message at once has
    // its routine queued too, whether the call says TRUE (as Windows
    // documents) or FALSE (as Wine does), with ERROR_MORE_DATA either way.
    if (!started && GetLastError() != ERROR_MORE_DATA) {
        return false;
    }
    while (!completion.done) {
        SleepEx(INFINITE, TRUE);
    }
    SetLastError(completion.error);
    return completion.error == ERROR_SUCCESS || completion.error == ERROR_MORE_DATA;
}

bool WriteMessage(HANDLE pipe, const echo::Bytes& message) {
    CCompletion completion;
    const BOOL started = WriteFileEx(pipe, echo::BufferOf(message), static_cast<DWORD>(message.size()),
                                     &completion.overlapped, DoneRoutine);
    return Await(started, completion) && completion.bytes == message.size();
}

bool ReadMessage(HANDLE pipe, echo::Bytes& message) {
    message.clear();
    for (;;) {
        const size_t size = message.size();
        message.resize(size + echo::kPipeBufferSize);
        CCompletion completion;
        const BOOL started = ReadFileEx(pipe, message.data() + size, echo::kPipeBufferSize,
                                        &completion.overlapped, DoneRoutine);
        if (!Await(started, completion)) {
            return false;
        }
        message.resize(size + completion.bytes);
        if (completion.error == ERROR_SUCCESS) {
            return true;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::wstring name = echo::PipeNameFromCommandLine(argc, argv, "routine_echo_client",
                                                            "Sends a few messages and checks their echoes");
    HANDLE pipe = echo::OpenEchoPipe(name, FILE_FLAG_OVERLAPPED);
    if (pipe == INVALID_HANDLE_VALUE) {
        echo::ReportLastError("CreateFileW");
        return 1;
    }
    const std::vector<echo::Bytes> messages = echo::ClientMessages();
    size_t matched = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        if (!WriteMessage(pipe, messages[i])) {
            echo::ReportLastError("WriteFileEx");
            return 1;
        }
        echo::Bytes reply;
        if (!ReadMessage(pipe, reply)) {
            echo::ReportLastError("ReadFileEx");
            return 1;
        }
        matched += echo::CheckEcho(i, messages.size(), messages[i], reply) ? 1 : 0;
    }
    CloseHandle(pipe);
    return echo::ClientResult(matched, messages.size());
}
