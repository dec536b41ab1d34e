// Pipe helpers: names, ends opened as the programs open them, connected pairs.
#include "pipe_support.h"

#include <atomic>

namespace conformance {

// Builds named-pipe ends for the conformance cases and moves data through them; the checking
// helpers report a failure as a string, empty for success. A case takes a name made from the
// process id and an atomic counter, so threads of one process never share one. ConnectPair turns
// it into two overlapped handles through CreateServerEnd and OpenClientEnd, and SendOne and
// WaitForData then work on connected ends. The plain create and open functions return raw handles
// that the caller must check and close.
std::wstring UniquePipeName() {
    static std::atomic<unsigned> counter{0};
    return L"\\\\.\\pipe\\conformance-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter++);
}

HANDLE CreateServerEnd(const std::wstring& name, DWORD maxInstances, DWORD outSize, DWORD inSize,
                       bool messageType) {
    const DWORD type = messageType ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE;
    return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            type | PIPE_WAIT | PIPE_ACCEPT_REMOTE_CLIENTS, maxInstances, outSize, inSize, 0,
                            nullptr);
}

ClientOpen OpenClientEnd(const std::wstring& name, bool messageType) {
    ClientOpen open;
    open.handle = OwnedHandle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr));
    if (!open.handle.Valid()) {
        // Saved before the text is built, since building it could change the thread's last error.
        open.error = GetLastError();
        open.failure = Text("CreateFileW of the client end failed with ", open.error);
        return open;
    }
    if (!messageType) {
        return open;
    }
    // A handle from CreateFileW starts in byte read mode even on a message pipe, so without this
    // switch reads would ignore message boundaries.
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(open.handle.Get(), &mode, nullptr, nullptr)) {
        open.error = GetLastError();
        open.failure = Text("SetNamedPipeHandleState(PIPE_READMODE_MESSAGE) failed with ", open.error);
        // Closed so that handle.Valid() alone tells callers whether the open succeeded; the error
        // is saved first because closing can overwrite it.
        open.handle.Close();
    }
    return open;
}

std::string ConnectPair(const std::wstring& name, DWORD maxInstances, PipePair& pair, DWORD outSize,
                        DWORD inSize, bool messageType) {
    pair.server = OwnedHandle(CreateServerEnd(name, maxInstances, outSize, inSize, messageType));
    if (!pair.server.Valid()) {
        return Text("CreateNamedPipeW failed with ", GetLastError());
    }
    AsyncIo connect;
    // Started before the client opens, so it must pend; ERROR_PIPE_CONNECTED would mean a client
    // was already there. On an early return below, connect's destructor cancels it while
    // pair.server is still open.
    const DWORD started = connect.StartConnect(pair.server.Get());
    if (started != ERROR_IO_PENDING) {
        return Mismatch("ConnectNamedPipe with no client yet", ERROR_IO_PENDING, started);
    }
    ClientOpen client = OpenClientEnd(name, messageType);
    if (!client.handle.Valid()) {
        return client.failure;
    }
    pair.client = std::move(client.handle);
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(connect.Finish(error, bytes));
    EXPECT_EQ("the pending ConnectNamedPipe's result", 0, error);
    return "";
}

HANDLE CreateSyncServerEnd(const std::wstring& name, DWORD pipeMode, DWORD outSize, DWORD inSize) {
    return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, pipeMode, 1, outSize, inSize, 0, nullptr);
}

HANDLE OpenSyncClientEnd(const std::wstring& name) {
    return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::string SetMessageReadMode(HANDLE pipe) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    EXPECT_EQ("SetNamedPipeHandleState(PIPE_READMODE_MESSAGE)", 0,
              ErrorUnless(SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)));
    return "";
}

std::string SendOne(HANDLE from, HANDLE to, const Bytes& message, DWORD readSize) {
    // Write first and read while the write may still pend: a writer gets only
    // about the pipe buffer ahead of its reader.
    AsyncIo write;
    const DWORD writeStarted = write.StartWrite(from, message);
    AsyncIo read(readSize);
    const DWORD readStarted = read.StartRead(to, readSize);
    DWORD readError = 0;
    DWORD readBytes = 0;
    // A message longer than readSize cannot pass: of 3000 bytes a 2048-byte read takes at most
    // 2048, so a wait or check below fails.
    RETURN_IF_FAILED(read.Outcome(readStarted, readError, readBytes));
    DWORD writeError = 0;
    DWORD writeBytes = 0;
    RETURN_IF_FAILED(write.Outcome(writeStarted, writeError, writeBytes));
    EXPECT_EQ("WriteFile's result", 0, writeError);
    EXPECT_EQ("bytes written", message.size(), writeBytes);
    EXPECT_EQ("ReadFile's result", 0, readError);
    EXPECT_EQ("bytes read", message.size(), readBytes);
    EXPECT_TRUE("the bytes read differ from the bytes written", read.Received(readBytes) == message);
    return "";
}

std::string WaitForData(HANDLE pipe) {
    DWORD available = 0;
    DWORD peekError = 0;
    const bool arrived = WaitUntil([&] {
        available = 0;
        peekError = ErrorUnless(PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr));
        // A peek error also ends the polling, so a broken pipe is reported at once and not after
        // the timeout.
        return peekError != 0 || available > 0;
    });
    // Checked before arrived, which is also true when the peek failed.
    EXPECT_EQ("PeekNamedPipe's result", 0, peekError);
    EXPECT_TRUE(Text("no data arrived within ", kTimeoutMs, " ms"), arrived);
    return "";
}

}  // namespace conformance
