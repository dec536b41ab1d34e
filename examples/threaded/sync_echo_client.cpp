// sync_echo_client: the client of sync_echo_server, as plain as its server.
// Writes each message with one blocking WriteFile and reads its echo with
// blocking ReadFile calls, one message at a time.
//
//   sync_echo_client NAME
//
// Prints one line per echo and a last one; exits 0 only when every echo
// matched what was sent, 1 otherwise.
#include "echo_messages.h"
#include "echo_pipe.h"

#include <windows.h>

namespace {

// One whole message, read in pieces of the pipe's buffer size.
bool ReadMessage(HANDLE pipe, echo::Bytes& message) {
    message.clear();
    for (;;) {
        const size_t size = message.size();
        message.resize(size + echo::kPipeBufferSize);
        DWORD read = 0;
        const BOOL whole = ReadFile(pipe, message.data() + size, echo::kPipeBufferSize, &read, nullptr);
        message.resize(size + read);
        if (whole) {
            return true;
        }
        if (GetLastError() != ERROR_MORE_DATA) {
            return false;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::wstring name = echo::PipeNameFromCommandLine(argc, argv, "sync_echo_client",
                                                            "Sends a few messages and checks their echoes");
    HANDLE pipe = echo::OpenEchoPipe(name, 0);
    if (pipe == INVALID_HANDLE_VALUE) {
        echo::ReportLastError("CreateFileW");
        return 1;
    }
    const std::vector<echo::Bytes> messages = echo::ClientMessages();
    size_t matched = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        const echo::Bytes& sent = messages[i];
        DWORD written = 0;
        if (!WriteFile(pipe, echo::BufferOf(sent), static_cast<DWORD>(sent.size()), &written, nullptr)) {
            echo::ReportLastError("WriteFile");
            return 1;
        }
        echo::Bytes reply;
        if (!ReadMessage(pipe, reply)) {
            echo::ReportLastError("ReadFile");
            return 1;
        }
        matched += echo::CheckEcho(i, messages.size(), sent, reply) ? 1 : 0;
    }
    CloseHandle(pipe);
    return echo::ClientResult(matched, messages.size());
}
