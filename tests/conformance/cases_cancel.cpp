// Cancellation cases: CancelIoEx for all of a handle's I/O or one OVERLAPPED,
// from any thread, and CancelSynchronousIo for a thread blocked in a
// synchronous pipe call; ERROR_NOT_FOUND when there is nothing to cancel.
#include "conformance.h"
#include "pipe_support.h"

#include <atomic>

namespace conformance {
namespace {

// Waits for a started operation through Finish and requires the outcome of a cancelled one:
// ERROR_OPERATION_ABORTED and zero bytes. It returns an empty string when both hold, which lets
// callers wrap it in RETURN_IF_FAILED; what names the operation in the failure text.
std::string ExpectAborted(AsyncIo& io, const char* what) {
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(io.Finish(error, bytes));
    EXPECT_EQ(Text(what, "'s result after the cancel"), ERROR_OPERATION_ABORTED, error);
    EXPECT_EQ(Text(what, "'s byte count"), 0, bytes);
    return "";
}

// Another thread cancels every operation of the handle: the reads issued here
// and a connect; the pipe works on afterwards.
CaseResult CancelAllFromAnotherThread() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    AsyncIo first;
    AsyncIo second;
    // Both reads must be pending before the other thread starts, so that a single cancel has two
    // operations to find. Each has its own AsyncIo because two operations in flight cannot share
    // an OVERLAPPED.
    EXPECT_EQ("a read with nothing sent", ERROR_IO_PENDING, first.StartRead(pair.server.Get(), 2048));
    EXPECT_EQ("a second read with nothing sent", ERROR_IO_PENDING, second.StartRead(pair.server.Get(), 2048));
    DWORD cancelError = 0;
    HelperThread canceller([&]() -> DWORD {
        // The last error belongs to the thread that made the call, so the code is taken here, on
        // the helper thread. A null OVERLAPPED selects the handle's operations whichever thread
        // issued them, where CancelIo would find only those of the calling thread.
        cancelError = ErrorUnless(CancelIoEx(pair.server.Get(), nullptr));
        return 0;
    });
    EXPECT_TRUE("CreateThread failed", canceller.Started());
    // Join comes before cancelError is read: it is a plain variable written by the other thread.
    EXPECT_TRUE("the cancelling thread did not end", canceller.Join());
    EXPECT_EQ("CancelIoEx(handle, NULL) from another thread", 0, cancelError);
    RETURN_IF_FAILED(ExpectAborted(first, "the first read"));
    RETURN_IF_FAILED(ExpectAborted(second, "the second read"));
    // A read still queued on the server would take this message in place of the one SendOne
    // starts, so this also shows that both cancelled reads are gone.
    RETURN_IF_FAILED(SendOne(pair.client.Get(), pair.server.Get(), WireText("after the cancel")));

    // The connect needs an instance that has no client yet, so it gets a pipe of its own rather
    // than the connected pair.
    OwnedHandle listening(CreateServerEnd(UniquePipeName()));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), listening.Valid());
    AsyncIo connect;
    EXPECT_EQ("ConnectNamedPipe with no client", ERROR_IO_PENDING, connect.StartConnect(listening.Get()));
    EXPECT_TRUE(Text("CancelIoEx of a pending connect failed with ", GetLastError()),
                CancelIoEx(listening.Get(), nullptr));
    RETURN_IF_FAILED(ExpectAborted(connect, "the connect"));
    return "";
}

// Cancelling one OVERLAPPED ends that operation only.
CaseResult CancelOneOverlapped() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    AsyncIo kept;
    AsyncIo cancelled;
    // The order matters: the read that is kept is issued first and the later one is cancelled, so
    // a cancel that simply took the oldest operation would be noticed.
    EXPECT_EQ("a read with nothing sent", ERROR_IO_PENDING, kept.StartRead(pair.server.Get(), 2048));
    EXPECT_EQ("a second read with nothing sent", ERROR_IO_PENDING, cancelled.StartRead(pair.server.Get(), 2048));
    EXPECT_TRUE(Text("CancelIoEx of the second read failed with ", GetLastError()),
                CancelIoEx(pair.server.Get(), cancelled.Overlapped()));
    // Waiting for the cancelled read first means the cancel has taken effect by the time the other
    // read is checked.
    RETURN_IF_FAILED(ExpectAborted(cancelled, "the cancelled read"));
    // The kept read gets 50 ms in which it must not complete; a passing run spends that time here.
    EXPECT_TRUE("the other read ended too", !IsSignalled(kept.Event(), 50));
    const Bytes message = WireText("for the first read");
    AsyncIo write;
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(write.Outcome(write.StartWrite(pair.client.Get(), message), error, bytes));
    // error and bytes held the write's outcome until now; Finish replaces them with the read's,
    // which the checks below use.
    RETURN_IF_FAILED(kept.Finish(error, bytes));
    EXPECT_EQ("the read that was not cancelled", 0, error);
    EXPECT_TRUE("it got other bytes", kept.Received(bytes) == message);
    return "";
}

// A handle with no I/O pending: ERROR_NOT_FOUND.
CaseResult NothingPendingOnHandle() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    // One message goes through first, so the handle has done I/O that is already finished when the
    // cancel looks for something to end.
    RETURN_IF_FAILED(SendOne(pair.client.Get(), pair.server.Get(), WireText("all done")));
    // Clearing the last error keeps a code left by an earlier call from passing for the one
    // CancelIoEx sets.
    SetLastError(0);
    EXPECT_TRUE("CancelIoEx with nothing pending succeeded", !CancelIoEx(pair.server.Get(), nullptr));
    EXPECT_EQ("CancelIoEx with nothing pending", ERROR_NOT_FOUND, GetLastError());
    return "";
}

// An OVERLAPPED that has completed, or belongs to another handle:
// ERROR_NOT_FOUND; a null handle is ERROR_INVALID_HANDLE.
CaseResult NothingToCancel() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    AsyncIo done;
    const Bytes message = WireText("done");
    DWORD error = 0;
    DWORD bytes = 0;
    // The write has to be finished before the cancel below, so its outcome is collected here; its
    // OVERLAPPED stays in scope and is still a valid address to pass.
    RETURN_IF_FAILED(done.Outcome(done.StartWrite(pair.server.Get(), message), error, bytes));
    AsyncIo pending;
    // With this read pending the server's handle does have I/O to cancel. ERROR_NOT_FOUND for the
    // finished write then comes from matching the OVERLAPPED, not from an idle handle.
    EXPECT_EQ("a read with nothing sent", ERROR_IO_PENDING, pending.StartRead(pair.server.Get(), 2048));
    SetLastError(0);
    EXPECT_TRUE("CancelIoEx of a completed write succeeded", !CancelIoEx(pair.server.Get(), done.Overlapped()));
    EXPECT_EQ("CancelIoEx of a completed write", ERROR_NOT_FOUND, GetLastError());
    EXPECT_TRUE("the pending read ended", !IsSignalled(pending.Event(), 50));
    // The OVERLAPPED is in use, but it was issued on the server's handle. The lookup goes by
    // handle and OVERLAPPED together, so the client's handle finds nothing.
    SetLastError(0);
    EXPECT_TRUE("CancelIoEx of the client's handle for the server's read succeeded",
                !CancelIoEx(pair.client.Get(), pending.Overlapped()));
    EXPECT_EQ("CancelIoEx on the other end", ERROR_NOT_FOUND, GetLastError());
    SetLastError(0);
    EXPECT_TRUE("CancelIoEx of a null handle succeeded", !CancelIoEx(nullptr, nullptr));
    EXPECT_EQ("CancelIoEx of a null handle", ERROR_INVALID_HANDLE, GetLastError());
    // The same OVERLAPPED with the right handle succeeds, which shows the failed attempts left the
    // read alone. It also ends the read before its OVERLAPPED goes out of scope.
    EXPECT_TRUE(Text("CancelIoEx of the pending read failed with ", GetLastError()),
                CancelIoEx(pair.server.Get(), pending.Overlapped()));
    RETURN_IF_FAILED(ExpectAborted(pending, "the read"));
    return "";
}

// Both ends of a pipe opened for synchronous I/O.
std::string ConnectSyncPair(const std::wstring& name, PipePair& pair) {
    // Leaving out FILE_FLAG_OVERLAPPED is what makes calls on this handle block their thread, as
    // CancelSynchronousIo needs. The single instance has 256-byte buffers each way, the limit the
    // blocked WriteFile relies on.
    pair.server = OwnedHandle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 256, 256,
                                               0, nullptr));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), pair.server.Valid());
    // A new instance accepts a client before ConnectNamedPipe is called, so opening the name is
    // enough to connect the two ends. The flags of 0 make this end synchronous as well.
    pair.client = OwnedHandle(
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(Text("CreateFileW failed with ", GetLastError()), pair.client.Valid());
    return "";
}

// A thread blocked in a synchronous call: ReadFile on a pipe, or
// ConnectNamedPipe with no client. CancelSynchronousIo ends the call with
// ERROR_OPERATION_ABORTED; on a thread in no such call it finds nothing.
CaseResult CancelSynchronousCalls() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectSyncPair(UniquePipeName(), pair));
    // The name is kept because a client opens this instance at the end of the case.
    const std::wstring unconnectedName = UniquePipeName();
    OwnedHandle unconnected(CreateNamedPipeW(unconnectedName.c_str(), PIPE_ACCESS_DUPLEX,
                                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 256,
                                             256, 0, nullptr));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), unconnected.Valid());
    // One blocking call to run on a helper thread, with its name for the failure texts. The
    // lambdas capture the locals by reference, so those must outlive the thread that runs them.
    struct Blocked {
        const char* what;
        std::function<BOOL()> call;
    };
    char buffer[64];
    DWORD bytes = 0;
    // Beyond the server's quota of 256 bytes, with nobody reading: the write
    // waits. A pipe of its own, since here its bytes may still be read (see
    // the README's known differences).
    PipePair writePipe;
    RETURN_IF_FAILED(ConnectSyncPair(UniquePipeName(), writePipe));
    // The size is repeated as a literal in the WriteFile entry below, so change both together. It
    // has to exceed the 256-byte quota: a write that fits would return at once and leave nothing
    // to cancel.
    const Bytes big = Pattern(1000, 3);
    DWORD written = 0;
    const Blocked calls[] = {
        {"ReadFile", [&] { return ReadFile(pair.server.Get(), buffer, sizeof buffer, &bytes, nullptr); }},
        {"ConnectNamedPipe", [&] { return ConnectNamedPipe(unconnected.Get(), nullptr); }},
        {"WriteFile", [&] { return WriteFile(writePipe.client.Get(), big.data(), 1000, &written, nullptr); }},
    };
    for (const Blocked& blocked : calls) {
        // entered is atomic because this thread polls it while the other runs; callError is plain
        // and is read only after Join.
        std::atomic<bool> entered{false};
        DWORD callError = 0;
        HelperThread caller([&]() -> DWORD {
            entered = true;
            callError = ErrorUnless(blocked.call());
            return 0;
        });
        EXPECT_TRUE("CreateThread failed", caller.Started());
        // The flag is set just before the call, so it tells that the thread runs, not that it is
        // blocked yet. The loop below covers that gap.
        WaitUntil([&] { return entered.load(); });
        // Until the thread is inside the call there is nothing to cancel.
        DWORD cancelError = ERROR_NOT_FOUND;
        // Polls until the answer is something other than ERROR_NOT_FOUND. Answers of not found,
        // not found, 0 stop at the third with cancelError 0; if the thread never blocks,
        // cancelError stays ERROR_NOT_FOUND and the next check fails.
        WaitUntil([&] {
            cancelError = ErrorUnless(CancelSynchronousIo(caller.Handle()));
            return cancelError != ERROR_NOT_FOUND;
        });
        EXPECT_EQ(Text("CancelSynchronousIo of a thread in ", blocked.what), 0, cancelError);
        EXPECT_TRUE(Text("the thread in ", blocked.what, " did not end"), caller.Join());
        EXPECT_EQ(Text("the cancelled ", blocked.what), ERROR_OPERATION_ABORTED, callError);
        SetLastError(0);
        // The thread has ended but its handle is still open, so the expected error is that nothing
        // was found, not that the handle is invalid.
        EXPECT_TRUE("CancelSynchronousIo of an ended thread succeeded", !CancelSynchronousIo(caller.Handle()));
        EXPECT_EQ("CancelSynchronousIo of an ended thread", ERROR_NOT_FOUND, GetLastError());
    }
    // The read's pipe and the connect's instance work on.
    const Bytes message = WireText("after the cancel");
    // This write is synchronous and nobody reads yet, so the message must stay within the 256-byte
    // quota or this thread would block. It must also fit the 64-byte buffer of the read that
    // follows.
    EXPECT_TRUE(Text("WriteFile failed with ", GetLastError()),
                WriteFile(pair.client.Get(), message.data(), static_cast<DWORD>(message.size()), &written, nullptr));
    EXPECT_TRUE(Text("ReadFile failed with ", GetLastError()),
                ReadFile(pair.server.Get(), buffer, sizeof buffer, &bytes, nullptr));
    EXPECT_EQ("bytes read after the cancel", message.size(), bytes);
    // Cancelling ConnectNamedPipe ended only the wait; the instance still listens, so a client can
    // open it by name.
    OwnedHandle client(CreateFileW(unconnectedName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(Text("a client of the instance whose connect was cancelled failed with ", GetLastError()),
                client.Valid());
    OwnedHandle event = NewEvent(true, false);
    SetLastError(0);
    // An event is a valid handle to the wrong kind of object, since the call wants a thread.
    EXPECT_TRUE("CancelSynchronousIo of an event succeeded", !CancelSynchronousIo(event.Get()));
    EXPECT_EQ("CancelSynchronousIo of an event", ERROR_INVALID_HANDLE, GetLastError());
    return "";
}

}  // namespace

// The case functions have internal linkage, so a new one runs only once it is listed here. An
// entry may carry a third string, as one does with the wording of the rule it checks.
std::vector<Case> CancelCases() {
    return {
        {"cancel.all_from_another_thread", CancelAllFromAnotherThread},
        {"cancel.one_overlapped", CancelOneOverlapped},
        {"cancel.nothing_pending_on_handle", NothingPendingOnHandle,
         "CancelIoEx: if no request to cancel is found, it returns 0 and GetLastError ERROR_NOT_FOUND"},
        {"cancel.nothing_to_cancel", NothingToCancel},
        {"cancel.synchronous_calls", CancelSynchronousCalls},
    };
}

}  // namespace conformance
