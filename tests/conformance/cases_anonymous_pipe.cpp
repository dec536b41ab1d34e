// Anonymous pipe cases (CreatePipe): which end is which, their sizes, one
// direction each, a byte stream, and the size as the writer's quota.
#include "pipe_support.h"

#include <string>

namespace conformance {
namespace {

// CreatePipe: a byte-type pipe of one instance, the read end its server end.
CaseResult AnonymousPipeInfo() {
    struct Size {
        DWORD asked;
        DWORD given;
    };
    for (const Size& size : {Size{0, 4096}, Size{100, 100}}) {
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        EXPECT_EQ("CreatePipe", 0, ErrorUnless(CreatePipe(&readEnd, &writeEnd, nullptr, size.asked)));
        OwnedHandle reader(readEnd);
        OwnedHandle writer(writeEnd);
        const std::string with = Text(" of a pipe of size ", size.asked);
        for (HANDLE end : {readEnd, writeEnd}) {
            const bool isRead = end == readEnd;
            DWORD flags = 77;
            DWORD out = 77;
            DWORD in = 77;
            DWORD max = 77;
            EXPECT_EQ("GetNamedPipeInfo" + with, 0, ErrorUnless(GetNamedPipeInfo(end, &flags, &out, &in, &max)));
            EXPECT_EQ(Text(isRead ? "the read end" : "the write end", "'s flags", with),
                      isRead ? PIPE_SERVER_END : PIPE_CLIENT_END, flags);
            EXPECT_EQ("the out-buffer size" + with, size.given, out);
            EXPECT_EQ("the in-buffer size" + with, size.given, in);
            EXPECT_EQ("the maximum of instances" + with, 1, max);
        }
        DWORD state = 77;
        DWORD instances = 77;
        EXPECT_EQ("GetNamedPipeHandleStateW on the read end", 0,
                  ErrorUnless(GetNamedPipeHandleStateW(readEnd, &state, &instances, nullptr, nullptr, nullptr, 0)));
        EXPECT_EQ("the read end's state", PIPE_WAIT | PIPE_READMODE_BYTE, state);
        EXPECT_EQ("the read end's instances", 1, instances);
        ULONG pid = 0;
        EXPECT_EQ("GetNamedPipeClientProcessId on the read end", 0, ErrorUnless(GetNamedPipeClientProcessId(readEnd, &pid)));
        EXPECT_EQ("the read end's client", GetCurrentProcessId(), pid);
        EXPECT_EQ("GetNamedPipeServerProcessId on the write end", 0, ErrorUnless(GetNamedPipeServerProcessId(writeEnd, &pid)));
        EXPECT_EQ("the write end's server", GetCurrentProcessId(), pid);
    }
    return "";
}

// Each end works one way only; the read end is connected already.
CaseResult AnonymousPipeDirections() {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    EXPECT_EQ("CreatePipe", 0, ErrorUnless(CreatePipe(&readEnd, &writeEnd, nullptr, 0)));
    OwnedHandle reader(readEnd);
    OwnedHandle writer(writeEnd);
    BYTE buffer[16];
    DWORD n = 0;
    DWORD available = 0;
    EXPECT_EQ("WriteFile on the read end", ERROR_ACCESS_DENIED, ErrorUnless(WriteFile(readEnd, "x", 1, &n, nullptr)));
    EXPECT_EQ("ReadFile on the write end", ERROR_ACCESS_DENIED, ErrorUnless(ReadFile(writeEnd, buffer, 16, &n, nullptr)));
    EXPECT_EQ("PeekNamedPipe on the write end", ERROR_ACCESS_DENIED,
              ErrorUnless(PeekNamedPipe(writeEnd, nullptr, 0, nullptr, &available, nullptr)));
    EXPECT_EQ("TransactNamedPipe on the write end", ERROR_ACCESS_DENIED,
              ErrorUnless(TransactNamedPipe(writeEnd, buffer, 1, buffer, 16, &n, nullptr)));
    DWORD mode = PIPE_READMODE_MESSAGE;
    EXPECT_EQ("SetNamedPipeHandleState(PIPE_READMODE_MESSAGE) on the read end", ERROR_INVALID_PARAMETER,
              ErrorUnless(SetNamedPipeHandleState(readEnd, &mode, nullptr, nullptr)));
    EXPECT_EQ("ConnectNamedPipe on the read end", ERROR_PIPE_CONNECTED, ErrorUnless(ConnectNamedPipe(readEnd, nullptr)));
    return "";
}

// A byte stream: writes run together, a read takes what is there up to its
// size, and each end's close is what the other sees.
CaseResult AnonymousPipeStream() {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    EXPECT_EQ("CreatePipe", 0, ErrorUnless(CreatePipe(&readEnd, &writeEnd, nullptr, 0)));
    OwnedHandle reader(readEnd);
    OwnedHandle writer(writeEnd);
    DWORD n = 0;
    EXPECT_EQ("the first write", 0, ErrorUnless(WriteFile(writeEnd, "hello", 5, &n, nullptr)));
    EXPECT_EQ("the second write", 0, ErrorUnless(WriteFile(writeEnd, "world", 5, &n, nullptr)));
    char buffer[64] = {0};
    DWORD available = 0;
    EXPECT_EQ("PeekNamedPipe", 0, ErrorUnless(PeekNamedPipe(readEnd, buffer, 3, &n, &available, nullptr)));
    EXPECT_EQ("PeekNamedPipe's bytes copied", 3, n);
    EXPECT_EQ("PeekNamedPipe's bytes available", 10, available);
    EXPECT_EQ("a read of 4 bytes", 0, ErrorUnless(ReadFile(readEnd, buffer, 4, &n, nullptr)));
    EXPECT_EQ("the bytes of a read of 4", 4, n);
    EXPECT_EQ("a read of the rest", 0, ErrorUnless(ReadFile(readEnd, buffer + 4, 60, &n, nullptr)));
    EXPECT_EQ("the bytes of the rest", 6, n);
    EXPECT_TRUE("the bytes read differ from the two writes", std::string(buffer, 10) == "helloworld");
    writer.Close();
    EXPECT_EQ("ReadFile after the write end closed", ERROR_BROKEN_PIPE, ErrorUnless(ReadFile(readEnd, buffer, 4, &n, nullptr)));

    EXPECT_EQ("CreatePipe", 0, ErrorUnless(CreatePipe(&readEnd, &writeEnd, nullptr, 0)));
    OwnedHandle secondWriter(writeEnd);
    CloseHandle(readEnd);
    EXPECT_EQ("WriteFile after the read end closed", ERROR_NO_DATA, ErrorUnless(WriteFile(writeEnd, "x", 1, &n, nullptr)));
    return "";
}

// The size is the quota of what may be unread: a longer write waits until
// the reader has taken all but that much.
CaseResult AnonymousPipeSizeHint() {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    EXPECT_EQ("CreatePipe", 0, ErrorUnless(CreatePipe(&readEnd, &writeEnd, nullptr, 100)));
    OwnedHandle reader(readEnd);
    OwnedHandle writer(writeEnd);
    const Bytes data = Pattern(300, 9);
    DWORD writeError = 77;
    DWORD written = 0;
    HelperThread write([&]() -> DWORD {
        writeError = ErrorUnless(WriteFile(writeEnd, data.data(), 300, &written, nullptr));
        return 0;
    });
    EXPECT_TRUE("CreateThread failed", write.Started());
    Bytes got;
    BYTE buffer[100];
    DWORD n = 0;
    EXPECT_EQ("the first read", 0, ErrorUnless(ReadFile(readEnd, buffer, 100, &n, nullptr)));
    got.insert(got.end(), buffer, buffer + n);
    EXPECT_TRUE("a write of 300 bytes into a pipe of 100 completed with 200 unread",
                got.size() >= 200 || WaitForSingleObject(write.Handle(), 200) == WAIT_TIMEOUT);
    while (got.size() < 300) {
        EXPECT_EQ("a later read", 0, ErrorUnless(ReadFile(readEnd, buffer, 100, &n, nullptr)));
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_TRUE("the writing thread did not end", write.Join());
    EXPECT_EQ("the write's result", 0, writeError);
    EXPECT_EQ("the write's bytes", 300, written);
    EXPECT_TRUE("the bytes read differ from the bytes written", got == data);
    return "";
}

}  // namespace

std::vector<Case> AnonymousPipeCases() {
    return {
        {"anonymous.ends_sizes_ids", AnonymousPipeInfo},
        {"anonymous.one_way_each", AnonymousPipeDirections},
        {"anonymous.byte_stream_and_closes", AnonymousPipeStream},
        {"anonymous.size_is_writer_quota", AnonymousPipeSizeHint},
    };
}

}  // namespace conformance
