// Pipe handles as waitable objects, as Windows makes every file: signalled
// from the start; an I/O call on the handle unsignals it as it begins and
// signals it when it ends, unless the call gave an event to signal instead;
// a call that fails at once leaves it as it was. GetOverlappedResult without
// an event waits on the handle.
#include "conformance.h"
#include "pipe_support.h"

#include <atomic>

namespace conformance {
namespace {

// A wait with a time-out of 0 is a poll: WAIT_OBJECT_0 means signalled, WAIT_TIMEOUT unsignalled.
// On a pipe handle it does not use up the signal, so a case may ask as often as it likes without
// disturbing what it measures.
DWORD StateOf(HANDLE handle) {
    return WaitForSingleObject(handle, 0);
}

// Whether an operation has ended, asked as a program on any platform may
// ask while another thread completes it.
bool Completed(HANDLE file, OVERLAPPED* ov) {
    // An operation that failed has ended too, so every error except ERROR_IO_INCOMPLETE counts as
    // completed. The last error is looked at only when the call returned FALSE, as it means
    // nothing after a success.
    DWORD bytes = 0;
    return GetOverlappedResult(file, ov, &bytes, FALSE) || GetLastError() != ERROR_IO_INCOMPLETE;
}

// A write with an event that completes at once: it leaves the handle unsignalled.
std::string Unsignal(HANDLE pipe, HANDLE peer) {
    // Gives a case a known unsignalled start with no operation left pending. Its own result is
    // checked at the end, so a case that goes on from here can put a later signal down to its own
    // call.
    AsyncIo write;
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(write.Outcome(write.StartWrite(pipe, Bytes(1, 'u')), error, bytes));
    EXPECT_EQ("the write that unsignals", 0, error);
    // Takes the byte out again, so that a later read on the peer does not receive it in place of
    // the data its case sent.
    AsyncIo read;
    RETURN_IF_FAILED(read.Outcome(read.StartRead(peer, 64), error, bytes));
    EXPECT_EQ("the peer's read of it", 0, error);
    EXPECT_EQ("the handle after an operation with an event", WAIT_TIMEOUT, StateOf(pipe));
    return "";
}

CaseResult EndsStartSignalled() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateServerEnd(name, 1));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    EXPECT_EQ("a new server end", WAIT_OBJECT_0, StateOf(server.Get()));
    // The first poll would have used up an auto-reset signal; a second WAIT_OBJECT_0 shows that it
    // did not.
    EXPECT_EQ("a new server end, again (manual reset)", WAIT_OBJECT_0, StateOf(server.Get()));
    ClientOpen client = OpenClientEnd(name);
    EXPECT_TRUE(client.failure, client.handle.Valid());
    EXPECT_EQ("a new client end", WAIT_OBJECT_0, StateOf(client.handle.Get()));
    return "";
}

// A pending connect unsignals the server end; its completion signals it only
// without an event.
CaseResult ConnectSignalsOnlyWithoutEvent() {
    // Each turn needs a pipe of its own, as the single instance is connected by the end of the
    // turn.
    for (bool withEvent : {true, false}) {
        const std::wstring name = UniquePipeName();
        OwnedHandle server(CreateServerEnd(name, 1));
        EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
        OwnedHandle event = withEvent ? NewEvent(true, false) : OwnedHandle();
        OVERLAPPED ov = {};
        // The only thing that differs between the two turns: in the first the completion has an
        // event to signal, in the second it does not.
        ov.hEvent = event.Get();
        EXPECT_EQ("ConnectNamedPipe with no client", ERROR_IO_PENDING, ErrorUnless(ConnectNamedPipe(server.Get(), &ov)));
        EXPECT_EQ("the server end while its connect is pending", WAIT_TIMEOUT, StateOf(server.Get()));
        // Opening the client is what completes the pending connect.
        ClientOpen client = OpenClientEnd(name);
        EXPECT_TRUE(client.failure, client.handle.Valid());
        DWORD bytes = 0;
        // Waits until the connect is complete before the state is read. With an event it waits on
        // that event, otherwise on the server handle itself.
        EXPECT_TRUE(Text("GetOverlappedResult of the connect failed with ", GetLastError()),
                    GetOverlappedResult(server.Get(), &ov, &bytes, TRUE));
        // With an event the handle stays as the start of the connect left it, WAIT_TIMEOUT;
        // without one the completion turns it to WAIT_OBJECT_0.
        EXPECT_EQ(Text("the server end after its connect completed ", withEvent ? "with" : "without", " an event"),
                  withEvent ? WAIT_TIMEOUT : WAIT_OBJECT_0, StateOf(server.Get()));
    }
    return "";
}

// Reads and writes: pending or done at once, with an event or without one.
CaseResult OperationsSignalOnlyWithoutEvent() {
    // Both turns share one connected pair, so each turn has to leave the pipe empty and no
    // operation pending.
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    HANDLE client = pair.client.Get();
    for (bool withEvent : {true, false}) {
        const char* how = withEvent ? "with an event" : "without an event";
        OwnedHandle event = withEvent ? NewEvent(true, false) : OwnedHandle();
        OVERLAPPED ov = {};
        ov.hEvent = event.Get();
        char buffer[64];
        // Nothing has been written, so the read pends. The OVERLAPPED and the buffer are locals
        // that the system writes to later; the read must be over before they go out of scope.
        EXPECT_EQ(Text("a read ", how), ERROR_IO_PENDING, ErrorUnless(ReadFile(client, buffer, sizeof buffer, nullptr, &ov)));
        EXPECT_EQ(Text("the client end while a read ", how, " is pending"), WAIT_TIMEOUT, StateOf(client));
        AsyncIo write;
        DWORD error = 0;
        DWORD bytes = 0;
        RETURN_IF_FAILED(write.Outcome(write.StartWrite(pair.server.Get(), Bytes(5, 'r')), error, bytes));
        // Polls Completed instead of waiting on the handle: in the turn with an event the handle
        // does not become signalled, and a wait on it would run into its time-out.
        EXPECT_TRUE("the read did not complete", WaitUntil([&] { return Completed(client, &ov); }));
        EXPECT_EQ(Text("the client end once its read ", how, " completed"), withEvent ? WAIT_TIMEOUT : WAIT_OBJECT_0,
                  StateOf(client));

        // After a read without an event the handle is signalled already, and a write that failed
        // to signal it would go unnoticed. This sets it back first.
        RETURN_IF_FAILED(Unsignal(client, pair.server.Get()));
        OVERLAPPED wov = {};
        wov.hEvent = event.Get();
        // One byte fits into the pipe's buffer, so the write is done at once instead of pending.
        EXPECT_EQ(Text("a write ", how, " done at once"), 0, ErrorUnless(WriteFile(client, "w", 1, &bytes, &wov)));
        EXPECT_EQ(Text("the client end after it"), withEvent ? WAIT_TIMEOUT : WAIT_OBJECT_0, StateOf(client));
        AsyncIo drain;
        // Removes the "w". Left in the pipe, it would be what the peer's read inside the next
        // turn's Unsignal receives, in place of that write's own byte.
        RETURN_IF_FAILED(drain.Outcome(drain.StartRead(pair.server.Get(), 64), error, bytes));
    }
    // A cancel is a completion too.
    OVERLAPPED ov = {};
    char buffer[64];
    EXPECT_EQ("a read without an event", ERROR_IO_PENDING, ErrorUnless(ReadFile(client, buffer, sizeof buffer, nullptr, &ov)));
    // CancelIo ends only operations started by the calling thread, so the read has to be issued on
    // this same thread.
    EXPECT_TRUE(Text("CancelIo failed with ", GetLastError()), CancelIo(client));
    // Uses a real time-out instead of StateOf, as the cancelled read may complete a little after
    // CancelIo returns.
    EXPECT_EQ("the client end once CancelIo ended that read", WAIT_OBJECT_0, WaitForSingleObject(client, kTimeoutMs));
    return "";
}

// A call that fails at once changes nothing, signalled or not.
CaseResult FailureAtOnceLeavesState() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    HANDLE client = pair.client.Get();
    AsyncIo read;
    // Given an event on purpose: it unsignals the client end, and its completion does not signal
    // it again. That yields an unsignalled handle with nothing pending once the server has closed.
    EXPECT_EQ("a read with an event", ERROR_IO_PENDING, read.StartRead(client, 64));
    pair.server.Close();
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(read.Finish(error, bytes));
    EXPECT_EQ("that read's result once the server closed", ERROR_BROKEN_PIPE, error);
    EXPECT_EQ("the client end, unsignalled by that read", WAIT_TIMEOUT, StateOf(client));
    OVERLAPPED ov = {};
    // Had this call counted as an operation, its end would signal the handle, because it has no
    // event. The handle must stay unsignalled instead.
    EXPECT_EQ("a write without an event to the closed pipe", ERROR_NO_DATA, ErrorUnless(WriteFile(client, "x", 1, &bytes, &ov)));
    EXPECT_EQ("the client end after that write failed at once", WAIT_TIMEOUT, StateOf(client));

    // The second half starts from the opposite state: no read or write has run on this client end,
    // so it is still signalled, and the failing writes must not unsignal it.
    PipePair other;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, other));
    other.server.Close();
    EXPECT_EQ("a client end whose server closed", WAIT_OBJECT_0, StateOf(other.client.Get()));
    // Tries again until the write reports ERROR_NO_DATA, so the close need not be visible to the
    // client end at once.
    EXPECT_TRUE("the client end never saw the server's close", WaitUntil([&] {
        OVERLAPPED failing = {};
        return !WriteFile(other.client.Get(), "x", 1, &bytes, &failing) && GetLastError() == ERROR_NO_DATA;
    }));
    EXPECT_EQ("the client end after writes that failed at once", WAIT_OBJECT_0, StateOf(other.client.Get()));
    return "";
}

// DisconnectNamedPipe and PeekNamedPipe are calls on the handle without an
// event, done at once: they signal it.
CaseResult DisconnectAndPeekSignal() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    // The handle has to be unsignalled first, or the signal from PeekNamedPipe could not be told
    // from the one it started with.
    RETURN_IF_FAILED(Unsignal(pair.client.Get(), pair.server.Get()));
    DWORD available = 0;
    EXPECT_TRUE(Text("PeekNamedPipe failed with ", GetLastError()),
                PeekNamedPipe(pair.client.Get(), nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ("the client end after PeekNamedPipe", WAIT_OBJECT_0, StateOf(pair.client.Get()));
    // The same preparation with the roles exchanged, since DisconnectNamedPipe acts on the server
    // end.
    RETURN_IF_FAILED(Unsignal(pair.server.Get(), pair.client.Get()));
    EXPECT_TRUE(Text("DisconnectNamedPipe failed with ", GetLastError()), DisconnectNamedPipe(pair.server.Get()));
    EXPECT_EQ("the server end after DisconnectNamedPipe", WAIT_OBJECT_0, StateOf(pair.server.Get()));
    AsyncIo connect;
    // Puts the server end back into listening with a pending connect, which unsignals it. The
    // failing calls below need exactly this state.
    EXPECT_EQ("ConnectNamedPipe after the disconnect", ERROR_IO_PENDING, connect.StartConnect(pair.server.Get()));
    EXPECT_EQ("the server end listening again", WAIT_TIMEOUT, StateOf(pair.server.Get()));
    // Clears the last error, so that the code checked below can only come from the call in
    // between.
    SetLastError(0);
    EXPECT_EQ("DisconnectNamedPipe of a listening end", FALSE, DisconnectNamedPipe(pair.server.Get()));
    EXPECT_EQ("its last error", ERROR_PIPE_LISTENING, GetLastError());
    // The refused disconnect neither signals the handle nor ends the connect that is pending on
    // it.
    EXPECT_EQ("the server end after that failure", WAIT_TIMEOUT, StateOf(pair.server.Get()));
    SetLastError(0);
    // A pipe can be waited on like an event but not set like one: its state follows from the I/O
    // on it.
    EXPECT_EQ("SetEvent on a pipe", FALSE, SetEvent(pair.server.Get()));
    EXPECT_EQ("its last error", ERROR_INVALID_HANDLE, GetLastError());
    return "";
}

// Waits on a pipe handle, alone and in an array, wake for a completion
// without an event; so does GetOverlappedResult without an event.
CaseResult WaitsWakeForCompletion() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    HANDLE client = pair.client.Get();
    // Stands first in the array of the second variant, so a result of WAIT_OBJECT_0 + 1 says that
    // it was the pipe, at index 1, that ended the wait.
    OwnedHandle never = NewEvent(true, false);
    struct Variant {
        const char* name;
        DWORD expected;
        // A plain function pointer, so the lambdas in the table cannot capture and get both
        // handles as arguments. A null pointer selects GetOverlappedResult, which needs the turn's
        // own OVERLAPPED.
        DWORD (*wait)(HANDLE pipe, HANDLE never);
    };
    const Variant variants[] = {
        {"WaitForSingleObject", WAIT_OBJECT_0, [](HANDLE p, HANDLE) { return WaitForSingleObject(p, 2 * kTimeoutMs); }},
        {"WaitForMultipleObjects, any", WAIT_OBJECT_0 + 1,
         [](HANDLE p, HANDLE n) {
             HANDLE both[2] = {n, p};
             return WaitForMultipleObjects(2, both, FALSE, 2 * kTimeoutMs);
         }},
        {"GetOverlappedResult", WAIT_OBJECT_0, nullptr},
    };
    for (const Variant& variant : variants) {
        OVERLAPPED ov = {};
        char buffer[64];
        EXPECT_EQ("a read without an event", ERROR_IO_PENDING, ErrorUnless(ReadFile(client, buffer, sizeof buffer, nullptr, &ov)));
        std::atomic<bool> waiting{false};
        std::atomic<DWORD> result{0};
        DWORD bytes = 0;
        // Captures the turn's locals by reference, so the thread has to be joined before the turn
        // ends.
        HelperThread waiter([&]() -> DWORD {
            waiting = true;
            if (variant.wait != nullptr) {
                result = variant.wait(client, never.Get());
            } else {
                // Translated into wait codes so that one comparison below serves all three
                // variants.
                result = GetOverlappedResult(client, &ov, &bytes, TRUE) ? WAIT_OBJECT_0 : WAIT_FAILED;
            }
            return 0;
        });
        EXPECT_TRUE("CreateThread failed", waiter.Started());
        WaitUntil([&] { return waiting.load(); });
        // The flag is set just before the wait begins, not inside it; the pause gives the thread
        // time to get there.
        Sleep(50);
        // Shows that the read is still pending, so what wakes the waiter can only be the write
        // that follows.
        EXPECT_EQ(Text("the read, with ", variant.name, " waiting"), false, Completed(client, &ov));
        AsyncIo write;
        DWORD error = 0;
        DWORD written = 0;
        RETURN_IF_FAILED(write.Outcome(write.StartWrite(pair.server.Get(), Bytes(7, 'x')), error, written));
        EXPECT_TRUE(Text(variant.name, " did not end"), waiter.Join());
        EXPECT_EQ(Text(variant.name, "'s result"), variant.expected, result.load());
        if (variant.wait == nullptr) {
            // Read after the join, so the waiter's write to bytes is finished. The 7 is the length
            // of the message sent above.
            EXPECT_EQ("the bytes GetOverlappedResult reports", 7, bytes);
        }
        // The OVERLAPPED and the buffer go away with this turn, so the read has to be over before
        // the next one starts.
        EXPECT_TRUE("the read did not complete", WaitUntil([&] { return Completed(client, &ov); }));
    }
    return "";
}

// A handle opened without FILE_FLAG_OVERLAPPED: unsignalled while a call on
// it waits, signalled once it returns.
CaseResult SynchronousCallUnsignals() {
    const std::wstring name = UniquePipeName();
    // Without FILE_FLAG_OVERLAPPED on either end, calls on these handles return only when their
    // work is done, and the handle alone shows whether one is running.
    OwnedHandle server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                                        256, 256, 0, nullptr));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    OwnedHandle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(Text("CreateFileW failed with ", GetLastError()), client.Valid());
    std::atomic<bool> reading{false};
    HelperThread reader([&]() -> DWORD {
        char buffer[64];
        DWORD bytes = 0;
        reading = true;
        // The exit code carries the byte count back to the main thread; 0 stands for a failed
        // read.
        return ReadFile(client.Get(), buffer, sizeof buffer, &bytes, nullptr) ? bytes : 0;
    });
    EXPECT_TRUE("CreateThread failed", reader.Started());
    WaitUntil([&] { return reading.load(); });
    // The flag says only that ReadFile is about to be called, so the thread is given time to block
    // in it before its handle is sampled.
    Sleep(100);
    // Sampled here, while the read still waits, but compared only after the join, so a mismatch
    // cannot return while the thread is blocked.
    const DWORD during = StateOf(client.Get());
    DWORD written = 0;
    // Before any check: the reader must not be left waiting.
    EXPECT_TRUE(Text("WriteFile failed with ", GetLastError()), WriteFile(server.Get(), "abc", 3, &written, nullptr));
    EXPECT_TRUE("the ReadFile did not return", reader.Join());
    EXPECT_EQ("the client end while a ReadFile waited on it", WAIT_TIMEOUT, during);
    // Matches the three bytes of "abc" written above; the exit code has its meaning only once the
    // thread has been joined.
    EXPECT_EQ("the bytes it read", 3, reader.ExitCode());
    EXPECT_EQ("the client end once it returned", WAIT_OBJECT_0, StateOf(client.Get()));
    return "";
}

}  // namespace

// Each case creates its own pipes under a new name, so their order in the list does not matter.
// WaitsWakeForCompletion and SynchronousCallUnsignals pause on purpose and take longer than a
// plain sequence of calls.
std::vector<Case> PipeWaitCases() {
    return {
        {"pipe_wait.ends_start_signalled", EndsStartSignalled},
        {"pipe_wait.connect_signals_only_without_event", ConnectSignalsOnlyWithoutEvent},
        {"pipe_wait.operations_signal_only_without_event", OperationsSignalOnlyWithoutEvent},
        {"pipe_wait.failure_at_once_leaves_state", FailureAtOnceLeavesState},
        {"pipe_wait.disconnect_and_peek_signal", DisconnectAndPeekSignal},
        {"pipe_wait.waits_wake_for_completion", WaitsWakeForCompletion},
        {"pipe_wait.synchronous_call_unsignals", SynchronousCallUnsignals},
    };
}

}  // namespace conformance
