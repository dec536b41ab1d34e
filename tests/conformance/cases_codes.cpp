// The codes a program sees around pending pipe I/O: a cancel from another
// thread, a thread that ends with a read pending (its own cancelled, no
// other), a handle closed under a pending connect, and what PeekNamedPipe
// reports.
#include "pipe_support.h"

#include <atomic>
#include <initializer_list>

namespace conformance {
namespace {

// CancelIo cancels the calling thread's I/O on the handle and nobody else's:
// another thread's read stays pending and still takes the next message, and
// only the thread that issued a read cancels it.
CaseResult CancelIoOfAnotherThreadsRead() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    const HANDLE server = pair.server.Get();
    AsyncIo read(256);
    OwnedHandle cancelNow = NewEvent(true, false);
    OwnedHandle cancelled = NewEvent(true, false);
    std::atomic<DWORD> started{0};
    std::atomic<DWORD> ownCancel{0};
    HelperThread reader([&]() -> DWORD {
        started = read.StartRead(server, 256);
        // The read must survive the other thread's cancel, so this thread stays alive.
        WaitForSingleObject(cancelNow.Get(), 2 * kTimeoutMs);
        ownCancel = ErrorUnless(CancelIo(server));
        SetEvent(cancelled.Get());
        return 0;
    });
    EXPECT_TRUE("CreateThread failed", reader.Started());
    EXPECT_TRUE("the reader's read did not start", WaitUntil([&] { return started != 0; }));
    EXPECT_EQ("ReadFile with nothing written", ERROR_IO_PENDING, started);
    EXPECT_EQ("CancelIo by a thread with no I/O of its own", 0, ErrorUnless(CancelIo(server)));
    EXPECT_TRUE("another thread's CancelIo ended the read", !IsSignalled(read.Event(), 100));

    const Bytes message = WireText("after the other thread's cancel");
    AsyncIo write;
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(write.Outcome(write.StartWrite(pair.client.Get(), message), error, bytes));
    EXPECT_EQ("the client's write", 0, error);
    RETURN_IF_FAILED(read.Finish(error, bytes));
    EXPECT_EQ("the read after another thread's CancelIo", 0, error);
    EXPECT_TRUE("the read did not return the message", read.Received(bytes) == message);

    // A second read of the same thread, cancelled by that thread.
    AsyncIo second(256);
    started = 0;
    HelperThread secondReader([&]() -> DWORD {
        started = second.StartRead(server, 256);
        WaitForSingleObject(cancelNow.Get(), 2 * kTimeoutMs);
        return ErrorUnless(CancelIo(server));
    });
    EXPECT_TRUE("CreateThread failed", secondReader.Started());
    EXPECT_TRUE("the second read did not start", WaitUntil([&] { return started != 0; }));
    EXPECT_EQ("the second ReadFile with nothing written", ERROR_IO_PENDING, started);
    EXPECT_EQ("CancelIo by the thread that did not issue the read", 0, ErrorUnless(CancelIo(server)));
    EXPECT_TRUE("another thread's CancelIo ended the second read", !IsSignalled(second.Event(), 100));
    SetEvent(cancelNow.Get());
    RETURN_IF_FAILED(second.Finish(error, bytes));
    EXPECT_EQ("the read cancelled by its own thread", ERROR_OPERATION_ABORTED, error);
    EXPECT_TRUE("the first reader did not run its CancelIo", IsSignalled(cancelled.Get(), kTimeoutMs));
    EXPECT_EQ("CancelIo of the first reader, whose read had completed", 0, ownCancel);
    return "";
}

// A thread that ends has its pending I/O cancelled; the pipe goes on working.
CaseResult ThreadEndCancelsItsRead() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    AsyncIo read(256);
    std::atomic<DWORD> started{0};
    HelperThread reader([&]() -> DWORD {
        started = read.StartRead(pair.server.Get(), 256);
        return 0;
    });
    EXPECT_TRUE("CreateThread failed", reader.Started());
    EXPECT_TRUE("the reader thread did not end", reader.Join());
    EXPECT_EQ("ReadFile with nothing written", ERROR_IO_PENDING, started);
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(read.Finish(error, bytes));
    EXPECT_EQ("the pending read of a thread that ended", ERROR_OPERATION_ABORTED, error);
    RETURN_IF_FAILED(SendOne(pair.client.Get(), pair.server.Get(), WireText("still here")));
    return "";
}

// A thread that ends cancels its own read on a handle where another thread
// had a read pending first, and leaves that one pending: it takes the next
// message.
CaseResult ThreadEndCancelsOnlyItsOwnRead() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    const HANDLE server = pair.server.Get();
    AsyncIo first(256);
    EXPECT_EQ("this thread's ReadFile with nothing written", ERROR_IO_PENDING, first.StartRead(server, 256));
    AsyncIo read(256);
    std::atomic<DWORD> started{0};
    HelperThread reader([&]() -> DWORD {
        started = read.StartRead(server, 256);
        return 0;
    });
    EXPECT_TRUE("CreateThread failed", reader.Started());
    EXPECT_TRUE("the reader thread did not end", reader.Join());
    EXPECT_EQ("the other thread's ReadFile with nothing written", ERROR_IO_PENDING, started);
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(read.Finish(error, bytes));
    EXPECT_EQ("the pending read of the thread that ended", ERROR_OPERATION_ABORTED, error);
    EXPECT_TRUE("the other thread's end ended this thread's read", !IsSignalled(first.Event(), 100));

    const Bytes message = WireText("after the other thread ended");
    AsyncIo write;
    RETURN_IF_FAILED(write.Outcome(write.StartWrite(pair.client.Get(), message), error, bytes));
    EXPECT_EQ("the client's write", 0, error);
    RETURN_IF_FAILED(first.Finish(error, bytes));
    EXPECT_EQ("the read left pending", 0, error);
    EXPECT_TRUE("the read left pending did not return the message", first.Received(bytes) == message);
    return "";
}

// Closing an instance whose connect is pending ends the connect as a closed
// pipe, not as a cancel: Windows with ERROR_BROKEN_PIPE, Wine with a code of
// its own.
const DWORD kWineClosedConnect = 676;

CaseResult CloseDuringPendingConnect() {
    OwnedHandle server(CreateServerEnd(UniquePipeName()));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    AsyncIo connect;
    EXPECT_EQ("ConnectNamedPipe with no client", ERROR_IO_PENDING, connect.StartConnect(server.Get()));
    server.Close();
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(connect.Finish(error, bytes));
    EXPECT_TRUE(Text("the connect's error after its handle closed: expected ", ERROR_BROKEN_PIPE, " or ",
                     kWineClosedConnect, ", got ", error),
                error == ERROR_BROKEN_PIPE || error == kWineClosedConnect);
    return "";
}

// PeekNamedPipe copies what fits and counts the rest of the message as left.
CaseResult PeekWithBuffer() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    const Bytes message = Pattern(64, 7);
    AsyncIo write;
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(write.Outcome(write.StartWrite(pair.client.Get(), message), error, bytes));
    EXPECT_EQ("the client's write", 0, error);
    RETURN_IF_FAILED(WaitForData(pair.server.Get()));
    struct Peek {
        DWORD bufferSize;
        DWORD copied;
        DWORD left;
    };
    for (const Peek& peek : {Peek{10, 10, 54}, Peek{256, 64, 0}, Peek{64, 64, 0}}) {
        Bytes buffer(peek.bufferSize);
        DWORD copied = 0;
        DWORD available = 0;
        DWORD left = 0;
        EXPECT_EQ("PeekNamedPipe's result", 0,
                  ErrorUnless(PeekNamedPipe(pair.server.Get(), buffer.data(), peek.bufferSize, &copied,
                                            &available, &left)));
        const std::string with = Text(" with a ", peek.bufferSize, "-byte buffer");
        EXPECT_EQ("PeekNamedPipe's bytes read" + with, peek.copied, copied);
        EXPECT_EQ("PeekNamedPipe's bytes available" + with, 64, available);
        EXPECT_EQ("PeekNamedPipe's bytes left in this message" + with, peek.left, left);
        EXPECT_TRUE("PeekNamedPipe's bytes differ from the message" + with,
                    Bytes(buffer.begin(), buffer.begin() + copied) ==
                        Bytes(message.begin(), message.begin() + copied));
    }
    // Peeking took nothing: the message is still there whole.
    AsyncIo read(256);
    RETURN_IF_FAILED(read.Outcome(read.StartRead(pair.server.Get(), 256), error, bytes));
    EXPECT_EQ("the read after peeking", 0, error);
    EXPECT_TRUE("the read after peeking did not return the message", read.Received(bytes) == message);
    return "";
}

CaseResult PeekOnDisconnectedServerEnd() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    EXPECT_TRUE(Text("DisconnectNamedPipe failed with ", GetLastError()),
                DisconnectNamedPipe(pair.server.Get()));
    DWORD available = 0;
    EXPECT_EQ("PeekNamedPipe on a disconnected server end", ERROR_BAD_PIPE,
              ErrorUnless(PeekNamedPipe(pair.server.Get(), nullptr, 0, nullptr, &available, nullptr)));
    return "";
}

}  // namespace

std::vector<Case> CodeCases() {
    return {
        {"cancel.other_threads_read_stays_pending", CancelIoOfAnotherThreadsRead},
        {"cancel.thread_end_cancels_its_read", ThreadEndCancelsItsRead},
        {"cancel.thread_end_cancels_only_its_own_read", ThreadEndCancelsOnlyItsOwnRead},
        {"close.during_pending_connect", CloseDuringPendingConnect},
        {"peek.with_buffer_counts_the_rest_as_left", PeekWithBuffer},
        {"peek.disconnected_server_end", PeekOnDisconnectedServerEnd},
    };
}

}  // namespace conformance
