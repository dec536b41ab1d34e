// TransactNamedPipe cases: a request and its reply, waiting and
// overlapped; what it refuses; cancelling it; several threads at once.
#include "pipe_support.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace conformance {
namespace {

// A server end on a thread of its own: reads one request, answers with `reply`.
DWORD AnswerOnce(HANDLE server, const Bytes& reply, DWORD& requestBytes) {
    // One record and one event serve the read and then the write, which works only because the
    // read has ended before the write starts. The result is 0 or the Win32 error of the step that
    // failed.
    OVERLAPPED ov = {};
    OwnedHandle event = NewEvent(true, false);
    ov.hEvent = event.Get();
    BYTE request[512];
    DWORD got = 0;
    // A read may finish at once or be pending; in the second case GetOverlappedResult waits for
    // its end and fills in the count. Any other error, or a pending read that ends badly, leaves
    // its code in GetLastError for the return below.
    if (!ReadFile(server, request, sizeof request, &got, &ov) &&
        (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(server, &ov, &got, TRUE))) {
        return GetLastError();
    }
    // This is the caller's variable, written from the answering thread, so callers read it only
    // after they have joined that thread. It is left alone when the read fails.
    requestBytes = got;
    DWORD written = 0;
    if (!WriteFile(server, reply.data(), static_cast<DWORD>(reply.size()), &written, &ov) &&
        (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(server, &ov, &written, TRUE))) {
        return GetLastError();
    }
    return 0;
}

// A request and its reply in one call; a reply longer than the buffer gives
// its first part with ERROR_MORE_DATA and leaves the rest for ReadFile.
CaseResult TransactWaiting() {
    // The server end is overlapped because AnswerOnce passes a record, while the client end is
    // synchronous. A client can open a new instance straight away, so ConnectNamedPipe is not
    // called.
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 1000, 1000, 0, nullptr));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    OwnedHandle client(OpenSyncClientEnd(name));
    EXPECT_TRUE(Text("CreateFileW failed with ", GetLastError()), client.Valid());
    // A client end opens in byte read mode, in which TransactNamedPipe is refused, so this must
    // come before the first transaction.
    RETURN_IF_FAILED(SetMessageReadMode(client.Get()));
    // A buffer size with the error and the byte count it should give. The reply is 16 bytes: a
    // buffer of 64 takes it whole, and one of 10 takes 10 with ERROR_MORE_DATA.
    struct Try {
        DWORD outSize;
        DWORD error;
        DWORD bytes;
    };
    const Bytes reply = Pattern(16, 3);
    for (const Try& t : {Try{64, 0, 16}, Try{10, ERROR_MORE_DATA, 10}}) {
        DWORD requestBytes = 0;
        // The reply has to come from another thread, since this one blocks in TransactNamedPipe
        // until it arrives.
        HelperThread answer([&]() { return AnswerOnce(server.Get(), reply, requestBytes); });
        EXPECT_TRUE("CreateThread failed", answer.Started());
        const Bytes request = Pattern(8, 4);
        BYTE out[64];
        // Neither try should give 77, so a call that leaves the count untouched is noticed.
        DWORD got = 77;
        // The parameter for the request is not const in the API, although the call only reads from
        // it; hence the cast.
        const DWORD error = ErrorUnless(TransactNamedPipe(client.Get(), const_cast<BYTE*>(request.data()), 8, out,
                                                          t.outSize, &got, nullptr));
        // The join comes before the look at requestBytes, which the other thread writes.
        EXPECT_TRUE("the answering thread did not end", answer.Join());
        EXPECT_EQ("the answering thread", 0, answer.ExitCode());
        EXPECT_EQ("the request's bytes as the server read them", 8, requestBytes);
        const std::string with = Text(" into ", t.outSize, " bytes");
        EXPECT_EQ("TransactNamedPipe" + with, t.error, error);
        EXPECT_EQ("TransactNamedPipe's bytes read" + with, t.bytes, got);
        EXPECT_TRUE("the reply's bytes differ" + with, Bytes(out, out + got) == Bytes(reply.begin(), reply.begin() + got));
        // 16 - 10 = 6 bytes of the message are left. The buffer of 64 holds them all, so this
        // ReadFile succeeds where the transaction reported more data, and it must go on at byte 10
        // of the reply.
        if (t.error == ERROR_MORE_DATA) {
            DWORD rest = 0;
            EXPECT_EQ("ReadFile of the reply's rest", 0, ErrorUnless(ReadFile(client.Get(), out, 64, &rest, nullptr)));
            EXPECT_EQ("the reply's rest", 6, rest);
            EXPECT_TRUE("the reply's rest differs", Bytes(out, out + 6) == Bytes(reply.begin() + 10, reply.end()));
        }
    }
    return "";
}

// TransactNamedPipe refuses a byte stream and a pipe with unread data, writing nothing.
CaseResult TransactRefusals() {
    // Three refusals: a message pipe whose client still reads in byte mode, the same pipe with a
    // message unread, and a pipe of byte type.
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateSyncServerEnd(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    OwnedHandle client(OpenSyncClientEnd(name));
    EXPECT_TRUE(Text("CreateFileW failed with ", GetLastError()), client.Valid());
    BYTE out[64];
    DWORD got = 0;
    BYTE request[1] = {'x'};
    // The pipe is of message type, but the client has not changed its read mode yet. The check
    // therefore has to stay ahead of SetMessageReadMode.
    EXPECT_EQ("TransactNamedPipe in byte read mode", ERROR_BAD_PIPE,
              ErrorUnless(TransactNamedPipe(client.Get(), request, 1, out, 64, &got, nullptr)));
    RETURN_IF_FAILED(SetMessageReadMode(client.Get()));
    DWORD written = 0;
    // Puts a message in the client's direction and leaves it there, which is the state the next
    // transaction must refuse.
    EXPECT_EQ("the server's write", 0, ErrorUnless(WriteFile(server.Get(), "unread", 6, &written, nullptr)));
    EXPECT_EQ("TransactNamedPipe with a message unread", ERROR_PIPE_BUSY,
              ErrorUnless(TransactNamedPipe(client.Get(), request, 1, out, 64, &got, nullptr)));
    // Starts at 77 so that the 0 has to come from PeekNamedPipe. Both refused calls have been made
    // by now, so a request byte that either had written would be counted here.
    DWORD available = 77;
    EXPECT_EQ("PeekNamedPipe on the server end", 0,
              ErrorUnless(PeekNamedPipe(server.Get(), nullptr, 0, nullptr, &available, nullptr)));
    EXPECT_EQ("bytes the refused transaction wrote", 0, available);

    // A pipe's type is fixed when it is created, so the byte-type case needs a pipe of its own.
    const std::wstring bytes = UniquePipeName();
    OwnedHandle byteServer(CreateSyncServerEnd(bytes, PIPE_TYPE_BYTE));
    EXPECT_TRUE(Text("CreateNamedPipeW (byte) failed with ", GetLastError()), byteServer.Valid());
    OwnedHandle byteClient(OpenSyncClientEnd(bytes));
    EXPECT_TRUE(Text("CreateFileW (byte) failed with ", GetLastError()), byteClient.Valid());
    EXPECT_EQ("TransactNamedPipe on a byte-type pipe", ERROR_BAD_PIPE,
              ErrorUnless(TransactNamedPipe(byteClient.Get(), request, 1, out, 64, &got, nullptr)));
    return "";
}

// Overlapped: a request past the server's quota leaves the call pending
// until the server has read it and replied; CancelIo ends a transaction
// waiting for its reply, whose request the server still gets.
CaseResult TransactOverlapped() {
    // Three transactions run in turn on one pipe: one is answered, one is cancelled while it waits
    // for its reply, and one is cancelled while its request waits for room. Each has its own
    // record and event, which must stay in place until it has ended.
    const std::wstring name = UniquePipeName();
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(name, 1, pair, 10, 10));
    const Bytes request = Pattern(100, 5);
    BYTE out[64];
    OVERLAPPED ov = {};
    OwnedHandle event = NewEvent(true, false);
    ov.hEvent = event.Get();
    DWORD got = 0;
    // The request is 100 bytes and the pipe was made with sizes of 10, so the call cannot finish
    // at once and must report ERROR_IO_PENDING.
    EXPECT_EQ("TransactNamedPipe of a request past the quota", ERROR_IO_PENDING,
              ErrorUnless(TransactNamedPipe(pair.client.Get(), const_cast<BYTE*>(request.data()), 100, out, 64, &got,
                                            &ov)));
    // Room for 200 bytes, so the 100-byte request arrives whole in one read.
    AsyncIo read(200);
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(read.Outcome(read.StartRead(pair.server.Get(), 200), error, bytes));
    EXPECT_EQ("the server's read of the request", 0, error);
    EXPECT_EQ("the request's bytes", 100, bytes);
    EXPECT_TRUE("the request's bytes differ", read.Received(bytes) == request);
    // The request has been read in full, but that is only half of a transaction. The 50 ms give a
    // wrong early signal time to show.
    EXPECT_TRUE("the transaction completed before any reply", !IsSignalled(event.Get(), 50));
    AsyncIo write;
    RETURN_IF_FAILED(write.Outcome(write.StartWrite(pair.server.Get(), WireText("reply")), error, bytes));
    EXPECT_EQ("the server's reply", 0, error);
    // The event is awaited before the record is asked, because only the event tells that the reply
    // has come; GetOverlappedResult is then called without waiting.
    EXPECT_TRUE("the transaction's event was not signalled", IsSignalled(event.Get(), kTimeoutMs));
    EXPECT_EQ("GetOverlappedResult of the transaction", 0,
              ErrorUnless(GetOverlappedResult(pair.client.Get(), &ov, &got, FALSE)));
    EXPECT_EQ("the reply's bytes", WireText("reply").size(), got);
    EXPECT_TRUE("the reply's bytes differ", Bytes(out, out + got) == WireText("reply"));

    // A request of 1 byte fits the quota, so this transaction is pending only for its reply, which
    // nobody sends.
    OVERLAPPED second = {};
    OwnedHandle secondEvent = NewEvent(true, false);
    second.hEvent = secondEvent.Get();
    BYTE small[1] = {'q'};
    EXPECT_EQ("TransactNamedPipe with no reply coming", ERROR_IO_PENDING,
              ErrorUnless(TransactNamedPipe(pair.client.Get(), small, 1, out, 64, &got, &second)));
    // CancelIo ends only what the calling thread started on this handle, so it has to be called on
    // the thread that began the transaction.
    EXPECT_EQ("CancelIo", 0, ErrorUnless(CancelIo(pair.client.Get())));
    EXPECT_TRUE("the cancelled transaction's event was not signalled", IsSignalled(secondEvent.Get(), kTimeoutMs));
    EXPECT_EQ("GetOverlappedResult of the cancelled transaction", ERROR_OPERATION_ABORTED,
              ErrorUnless(GetOverlappedResult(pair.client.Get(), &second, &got, FALSE)));
    // Cancelling does not take back a request that was already written: its 1 byte is still there
    // to read. Reading it also empties the pipe for the third transaction.
    AsyncIo after(200);
    RETURN_IF_FAILED(after.Outcome(after.StartRead(pair.server.Get(), 200), error, bytes));
    EXPECT_EQ("the server's read of the cancelled transaction's request", 0, error);
    EXPECT_EQ("the cancelled transaction's request", 1, bytes);

    // Cancelled while its request still waits for the server's quota.
    OVERLAPPED third = {};
    OwnedHandle thirdEvent = NewEvent(true, false);
    third.hEvent = thirdEvent.Get();
    // Nobody reads on the server end this time, so the 100 bytes are held up by the quota and the
    // transaction never gets as far as waiting for a reply.
    EXPECT_EQ("TransactNamedPipe of a request past the quota, never read", ERROR_IO_PENDING,
              ErrorUnless(TransactNamedPipe(pair.client.Get(), const_cast<BYTE*>(request.data()), 100, out, 64, &got,
                                            &third)));
    EXPECT_EQ("CancelIo", 0, ErrorUnless(CancelIo(pair.client.Get())));
    EXPECT_TRUE("the event of a transaction cancelled before its request was read was not signalled",
                IsSignalled(thirdEvent.Get(), kTimeoutMs));
    // The same error as for the second transaction, whichever half was cut short. How much of this
    // request reached the server is not checked.
    EXPECT_EQ("GetOverlappedResult of a transaction cancelled before its request was read", ERROR_OPERATION_ABORTED,
              ErrorUnless(GetOverlappedResult(pair.client.Get(), &third, &got, FALSE)));
    return "";
}

// Without an OVERLAPPED the call waits also on an overlapped handle.
CaseResult TransactWaitingOnOverlappedHandle() {
    // With no record to ask later, the byte count must be right as soon as the call returns,
    // although the handle itself is overlapped.
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    const Bytes reply = WireText("answer");
    DWORD requestBytes = 0;
    // The call below blocks this thread until the reply is there, so the server end is served by
    // another.
    HelperThread answer([&]() { return AnswerOnce(pair.server.Get(), reply, requestBytes); });
    EXPECT_TRUE("CreateThread failed", answer.Started());
    BYTE request[3] = {'a', 'b', 'c'};
    BYTE out[64];
    DWORD got = 0;
    EXPECT_EQ("TransactNamedPipe without an OVERLAPPED", 0,
              ErrorUnless(TransactNamedPipe(pair.client.Get(), request, 3, out, 64, &got, nullptr)));
    EXPECT_TRUE("the answering thread did not end", answer.Join());
    EXPECT_EQ("the answering thread", 0, answer.ExitCode());
    EXPECT_EQ("the request's bytes as the server read them", 3, requestBytes);
    EXPECT_EQ("the reply's bytes", reply.size(), got);
    EXPECT_TRUE("the reply's bytes differ", Bytes(out, out + got) == reply);
    return "";
}

// Transactions from several threads at once on one handle: each gets the
// reply to its own request, the server answering in the order it reads.
CaseResult TransactFromThreads(bool overlappedHandle, DWORD kThreads = 4) {
    // One server thread answers requests one at a time, while kThreads threads share a single
    // client handle and send kEach requests each. A reply that went to the wrong thread shows as a
    // wrong length or wrong bytes.
    const std::wstring name = UniquePipeName();
    const DWORD flag = overlappedHandle ? FILE_FLAG_OVERLAPPED : 0;
    OwnedHandle server(CreateSyncServerEnd(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 64, 64));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    OwnedHandle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flag, nullptr));
    EXPECT_TRUE(Text("CreateFileW failed with ", GetLastError()), client.Valid());
    RETURN_IF_FAILED(SetMessageReadMode(client.Get()));
    const DWORD kEach = 25;
    // The reply is the request with every byte turned, until the client closes.
    DWORD answered = 0;
    // This and the count of answers are plain variables written by the answering thread; they are
    // read only after it has been joined.
    DWORD serverError = 0;
    // The loop ends only when a read or a write fails, and the client's closing is the expected
    // cause. The thread returns 0 either way, so the reason is kept in serverError.
    HelperThread answer([&]() -> DWORD {
        for (;;) {
            BYTE request[256];
            DWORD got = 0;
            if (!ReadFile(server.Get(), request, sizeof request, &got, nullptr)) {
                serverError = GetLastError();
                return 0;
            }
            // Every byte of the reply differs from the request's, so a request that merely came
            // back would not match. The operator works on an int, hence the cast: 0x05 becomes
            // 0xFA.
            for (DWORD b = 0; b < got; ++b) {
                request[b] = static_cast<BYTE>(~request[b]);
            }
            DWORD written = 0;
            if (!WriteFile(server.Get(), request, got, &written, nullptr)) {
                serverError = GetLastError();
                return 0;
            }
            // Counted only once the reply has been written, so a request whose answer failed is
            // left out.
            ++answered;
        }
    });
    EXPECT_TRUE("CreateThread failed", answer.Started());
    // Atomic because the transacting threads share it. The string below needs no lock: only the
    // thread that raises the count to 1 writes it, and it is read after all of them have been
    // joined.
    std::atomic<DWORD> wrong{0};
    std::string firstWrong;
    std::vector<std::unique_ptr<HelperThread>> threads;
    for (DWORD t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop goes on changing it while the thread runs; the rest is
        // shared by reference.
        threads.push_back(std::make_unique<HelperThread>([&, t]() -> DWORD {
            // One event per thread is enough, as a thread has only one transaction running at a
            // time and starting the next one resets it.
            OwnedHandle event = NewEvent(true, false);
            // Lengths depend on thread and round: thread 0 sends 40 to 46 bytes, thread 3 sends 70
            // to 76. The pattern's second argument differs for every request, for example 203 for
            // round 3 of thread 2.
            for (DWORD i = 0; i < kEach; ++i) {
                // Requests longer than the server's quota, so that some writes wait.
                const Bytes request = Pattern(40 + t * 10 + i % 7, t * 100 + i);
                BYTE reply[256];
                DWORD got = 0;
                OVERLAPPED ov = {};
                ov.hEvent = event.Get();
                BOOL done = TransactNamedPipe(client.Get(), const_cast<BYTE*>(request.data()),
                                              static_cast<DWORD>(request.size()), reply, sizeof reply, &got,
                                              overlappedHandle ? &ov : nullptr);
                // With an OVERLAPPED the count is the record's, also when the call completed at
                // once. The event says when: Wine marks the record done once the request is
                // written, before the reply has come, and signals the event only at the end.
                if (overlappedHandle && (done || GetLastError() == ERROR_IO_PENDING)) {
                    // The wait comes first, and a time-out skips GetOverlappedResult and counts as
                    // a failure. On success, `got` is replaced by the count in the record.
                    done = WaitForSingleObject(event.Get(), kTimeoutMs) == WAIT_OBJECT_0 &&
                           GetOverlappedResult(client.Get(), &ov, &got, FALSE);
                }
                // The length is compared first, so the loop never runs past the end of the
                // request, and it stops at the first byte that differs.
                bool matches = done && got == request.size();
                for (DWORD b = 0; matches && b < got; ++b) {
                    matches = reply[b] == static_cast<BYTE>(~request[b]);
                }
                // The counter is raised only for a bad reply, and the value 1 picks out the first,
                // whose details go into the failure text.
                if (!matches && ++wrong == 1) {
                    firstWrong = Text("result ", done ? 0 : GetLastError(), ", ", got, " bytes for a request of ",
                                      request.size());
                }
            }
            return 0;
        }));
    }
    for (auto& thread : threads) {
        EXPECT_TRUE("CreateThread failed", thread->Started());
    }
    for (auto& thread : threads) {
        EXPECT_TRUE("a transacting thread did not end", thread->Join());
    }
    // The order matters. Closing before the transacting threads have ended would cut their calls
    // short, and joining the answering thread before the close would wait on a ReadFile that has
    // nothing left to read.
    client.Close();
    EXPECT_TRUE("the answering thread did not end", answer.Join());
    EXPECT_TRUE(Text(wrong.load(), " transactions failed or got another's reply, the first: ", firstWrong),
                wrong.load() == 0);
    // Four threads make 4 x 25 = 100 answers, and one thread makes 25. A lost or repeated request
    // would change the number even if every reply matched.
    EXPECT_EQ("requests the server answered", kThreads * kEach, answered);
    // Shows that the server stopped because the client had closed and not because of an earlier
    // failure.
    EXPECT_EQ("the server's read once the client closed", ERROR_BROKEN_PIPE, serverError);
    return "";
}

}  // namespace

// TransactFromThreads takes arguments, so small lambdas wrap it to fit the table. The run with one
// thread uses the overlapped path without any competing transactions.
std::vector<Case> TransactCases() {
    return {
        {"transact.reply_and_more_data", TransactWaiting},
        {"transact.refusals", TransactRefusals},
        {"transact.overlapped_past_quota_and_cancelled", TransactOverlapped},
        {"transact.waiting_on_overlapped_handle", TransactWaitingOnOverlappedHandle},
        {"transact.threads_on_sync_handle", [] { return TransactFromThreads(false); }},
        {"transact.threads_on_overlapped_handle", [] { return TransactFromThreads(true); }},
        {"transact.one_thread_on_overlapped_handle", [] { return TransactFromThreads(true, 1); }},
    };
}

}  // namespace conformance
