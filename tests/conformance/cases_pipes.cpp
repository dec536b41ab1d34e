// Named pipe cases: opening, connecting, message framing, overlapped
// completion and cancellation, concurrent writers, duplicated ends.
#include "pipe_support.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace conformance {
namespace {

// UniquePipeName gives a name no server end was created for here, so the open has nothing to
// reach. ERROR_FILE_NOT_FOUND tells a client there is no pipe at all, where ERROR_PIPE_BUSY means
// instances exist but none is free.
CaseResult OpenWithNoInstance() {
    ClientOpen client = OpenClientEnd(UniquePipeName());
    EXPECT_TRUE("CreateFileW succeeded on a name with no instance", !client.handle.Valid());
    EXPECT_EQ("CreateFileW's error with no instance", ERROR_FILE_NOT_FOUND, client.error);
    return "";
}

// Walks one name through two states: both allowed instances connected, then none left. The same
// client open must report busy in the first and not found in the second.
CaseResult OpenWithEveryInstanceConnected() {
    const std::wstring name = UniquePipeName();
    std::array<PipePair, 2> pairs;
    for (PipePair& pair : pairs) {
        RETURN_IF_FAILED(ConnectPair(name, 2, pair));
    }
    OwnedHandle third(CreateServerEnd(name, 2));
    // The last error is taken before another call can overwrite it. A creation that wrongly
    // succeeds gives 0, which fails the comparison with ERROR_PIPE_BUSY.
    const DWORD createError = third.Valid() ? 0 : GetLastError();
    EXPECT_EQ("CreateNamedPipeW's error beyond the instance limit", ERROR_PIPE_BUSY, createError);

    ClientOpen extra = OpenClientEnd(name);
    EXPECT_EQ("CreateFileW's error with every instance connected", ERROR_PIPE_BUSY, extra.error);

    // The ends are closed by hand, not left to the end of the function, because the name only
    // disappears with its last instance and the next open depends on that.
    for (PipePair& pair : pairs) {
        pair.client.Close();
        pair.server.Close();
    }
    ClientOpen late = OpenClientEnd(name);
    EXPECT_EQ("CreateFileW's error after the last instance closed", ERROR_FILE_NOT_FOUND, late.error);
    return "";
}

// The moment between one accept and the creation of the next instance.
CaseResult OpenWhileNoInstanceListens() {
    const std::wstring name = UniquePipeName();
    PipePair pair;
    // The limit of 10 leaves room for more instances, so the busy error below comes from the
    // single existing instance being taken and not from the limit, unlike in
    // OpenWithEveryInstanceConnected.
    RETURN_IF_FAILED(ConnectPair(name, 10, pair));
    ClientOpen extra = OpenClientEnd(name);
    EXPECT_EQ("CreateFileW's error with the only instance connected", ERROR_PIPE_BUSY, extra.error);
    return "";
}

// Calls CreateFileW directly, since the case is about OPEN_ALWAYS and the last error that a
// successful open leaves behind.
CaseResult ClientOpensWithOpenAlways() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateServerEnd(name));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    // Cleared so that an ERROR_ALREADY_EXISTS seen afterwards must have been set by CreateFileW
    // and is not left over from an earlier call.
    SetLastError(0);
    OwnedHandle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr));
    // Saved at once: the checks below build texts and make further calls, any of which could
    // change the last error.
    const DWORD openError = GetLastError();
    EXPECT_TRUE(Text("CreateFileW failed with ", openError), client.Valid());
    // As for any existing file opened with OPEN_ALWAYS.
    EXPECT_EQ("the last error after CreateFileW opened an existing pipe", ERROR_ALREADY_EXISTS,
              openError);
    // A client handle starts out in byte-read mode even when the pipe carries messages, so message
    // reads on it need this switch first.
    DWORD mode = PIPE_READMODE_MESSAGE;
    EXPECT_EQ("SetNamedPipeHandleState(PIPE_READMODE_MESSAGE)'s result", 0,
              ErrorUnless(SetNamedPipeHandleState(client.Get(), &mode, nullptr, nullptr)));
    return "";
}

// An instance can take a client as soon as it is created, so a client may slip in before
// ConnectNamedPipe. The call then fails with ERROR_PIPE_CONNECTED, which means the connection is
// already usable.
CaseResult ConnectAfterClientCameFirst() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateServerEnd(name));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    ClientOpen client = OpenClientEnd(name);
    EXPECT_TRUE(client.failure, client.handle.Valid());

    // With ERROR_PIPE_CONNECTED no operation is left pending, so no completion will signal the
    // event. A server that waited on it here would wait in vain.
    AsyncIo connect;
    EXPECT_EQ("ConnectNamedPipe's error when the client came first", ERROR_PIPE_CONNECTED,
              connect.StartConnect(server.Get()));
    // A short grace period, so that a late signal is caught too.
    EXPECT_TRUE("ConnectNamedPipe signalled its event although the client came first",
                !IsSignalled(connect.Event(), 100));
    // The connection is there all the same.
    RETURN_IF_FAILED(SendOne(client.handle.Get(), server.Get(), WireText("first")));
    // Traffic is tried in both directions, since a connection that carries only the client's
    // messages would pass the previous line.
    RETURN_IF_FAILED(SendOne(server.Get(), client.handle.Get(), WireText("second")));
    return "";
}

// The opposite order to ConnectAfterClientCameFirst: the connect is pending first and the client's
// open is what completes it.
CaseResult ConnectPendsUntilClientOpens() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateServerEnd(name));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    AsyncIo connect;
    EXPECT_EQ("ConnectNamedPipe with no client", ERROR_IO_PENDING, connect.StartConnect(server.Get()));
    // The event has to stay unsignalled for 50 ms while nobody has opened the pipe, so a signal
    // seen later can be put down to the client.
    EXPECT_TRUE("the pending connect's event was signalled before any client came",
                !IsSignalled(connect.Event(), 50));
    ClientOpen client = OpenClientEnd(name);
    EXPECT_TRUE(client.failure, client.handle.Valid());
    DWORD error = 0;
    DWORD bytes = 0;
    // Finish collects the result of the pending connect. Only the error is checked afterwards,
    // because a connect transfers no bytes.
    RETURN_IF_FAILED(connect.Finish(error, bytes));
    EXPECT_EQ("the completed connect's result", 0, error);
    return "";
}

CaseResult ConnectAfterClientCameAndWent() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateServerEnd(name));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    {
        // The inner block limits the client's life: its handle closes at the closing brace, before
        // the server has called ConnectNamedPipe at all.
        ClientOpen client = OpenClientEnd(name);
        EXPECT_TRUE(client.failure, client.handle.Valid());
    }
    AsyncIo connect;
    // The instance still belongs to the client that left, and stays so until the server
    // disconnects it. ConnectNamedPipe therefore reports ERROR_NO_DATA rather than pending for a
    // new client.
    EXPECT_EQ("ConnectNamedPipe's error after the client opened and closed", ERROR_NO_DATA,
              connect.StartConnect(server.Get()));
    return "";
}

CaseResult ReadCompletingAtOnceSignals() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    const Bytes message = WireText("Message 0 from process 812");
    AsyncIo write;
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(write.Outcome(write.StartWrite(pair.client.Get(), message), error, bytes));
    EXPECT_EQ("WriteFile's result", 0, error);
    // The read below must find the message already there. Without this wait it could start too
    // early and return ERROR_IO_PENDING, which is a different path from the one tested.
    RETURN_IF_FAILED(WaitForData(pair.server.Get()));

    AsyncIo read(256);
    EXPECT_EQ("ReadFile with a message waiting (0: completed at once)", 0,
              read.StartRead(pair.server.Get(), 256));
    // The timeout is 0 because the signal must be present when ReadFile returns. A caller that
    // always waits on the event, whatever ReadFile returned, would otherwise hang.
    EXPECT_TRUE("ReadFile completed at once but its event is not signalled",
                IsSignalled(read.Event(), 0));
    RETURN_IF_FAILED(read.Finish(error, bytes));
    EXPECT_EQ("GetOverlappedResult's result", 0, error);
    EXPECT_EQ("bytes read", message.size(), bytes);
    return "";
}

// Writes message from the client and reads it on the server with reads of
// readSize bytes: the first read returns readSize bytes and ERROR_MORE_DATA
// when the message is longer, PeekNamedPipe tells what is left, and one more
// read returns the rest whole.
CaseResult ReadMessageInto(const Bytes& message, DWORD readSize) {
    // The server reads in message mode, so a buffer that is too small splits the message without
    // losing its tail.
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    const DWORD size = static_cast<DWORD>(message.size());
    AsyncIo write;
    // Only the start code is kept here. A long message may stay pending until it is read, and this
    // same thread does the reading, so waiting for the write now could block for good.
    const DWORD writeStarted = write.StartWrite(pair.client.Get(), message);

    AsyncIo first(readSize);
    const DWORD firstStarted = first.StartRead(pair.server.Get(), readSize);
    // All three codes are legitimate, depending on whether the message had arrived when the read
    // started: complete, complete but cut short, or pending. Finish brings them to one result.
    if (firstStarted != 0 && firstStarted != ERROR_MORE_DATA && firstStarted != ERROR_IO_PENDING) {
        return Text("ReadFile failed with ", firstStarted);
    }
    DWORD error = 0;
    DWORD bytes = 0;
    // The event is signalled on every path, ERROR_MORE_DATA at once included.
    RETURN_IF_FAILED(first.Finish(error, bytes));
    // Strictly greater: 256 bytes into 256 fit and end with error 0. With 600 bytes into 256, the
    // first read gives 256 and ERROR_MORE_DATA, and 600 - 256 = 344 are left for the second.
    const bool longer = size > readSize;
    EXPECT_EQ("the first read's error", longer ? ERROR_MORE_DATA : 0, error);
    EXPECT_EQ("bytes in the first read", longer ? readSize : size, bytes);
    Bytes received = first.Received(bytes);

    if (longer) {
        DWORD available = 0;
        DWORD left = 0;
        EXPECT_EQ("PeekNamedPipe's result", 0,
                  ErrorUnless(PeekNamedPipe(pair.server.Get(), nullptr, 0, nullptr, &available, &left)));
        EXPECT_EQ("PeekNamedPipe's bytes left in this message", size - readSize, left);
        // At least the size of the whole message, so the remainder fits in one read: 2048 for the
        // 344 bytes left of 600, and 1048576 for the 1048320 left of one mebibyte.
        const DWORD restSize = std::max<DWORD>(2048, size);
        AsyncIo rest(restSize);
        RETURN_IF_FAILED(rest.Outcome(rest.StartRead(pair.server.Get(), restSize), error, bytes));
        EXPECT_EQ("the second read's error", 0, error);
        EXPECT_EQ("bytes in the second read", size - readSize, bytes);
        const Bytes tail = rest.Received(bytes);
        received.insert(received.end(), tail.begin(), tail.end());
    }
    EXPECT_TRUE("the bytes read differ from the bytes written", received == message);

    // By now the reader has drained the message, so a write that was pending can complete and its
    // outcome can be collected without blocking.
    RETURN_IF_FAILED(write.Outcome(writeStarted, error, bytes));
    EXPECT_EQ("WriteFile's result", 0, error);
    EXPECT_EQ("bytes written", size, bytes);
    return "";
}

// In message mode an empty write is a message of its own, and a read must complete with 0 bytes
// for it instead of skipping it or reporting an end.
CaseResult ZeroLengthMessage() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    // An empty message, then one with bytes: each read returns one of them.
    RETURN_IF_FAILED(SendOne(pair.client.Get(), pair.server.Get(), Bytes(), 256));
    // This exchange follows on the same pipe, so an empty message that was left behind or taken
    // for a closed pipe would spoil it.
    RETURN_IF_FAILED(SendOne(pair.client.Get(), pair.server.Get(), WireText("after"), 256));
    RETURN_IF_FAILED(SendOne(pair.server.Get(), pair.client.Get(), Bytes(), 256));
    return "";
}

// Several messages may be queued before the first read, and each read must still return exactly
// one of them, in the order written.
CaseResult MessagesWrittenBackToBack() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    const int count = 5;
    std::vector<Bytes> messages;
    for (int i = 0; i < count; ++i) {
        messages.push_back(WireText(Text("Message ", i, " from process 812")));
    }
    // The writer does not wait for the reader: each write waits only for its own completion.
    std::string writerFailure;
    // The thread uses pair, messages and writerFailure by reference, so all three are declared
    // before it and are destroyed after it.
    HelperThread writer([&]() -> DWORD {
        for (const Bytes& message : messages) {
            AsyncIo write;
            DWORD error = 0;
            DWORD bytes = 0;
            // Each round overwrites the text, and the first failure ends the loop, so the text
            // that remains is that of the write that failed.
            writerFailure = write.Outcome(write.StartWrite(pair.client.Get(), message), error, bytes);
            if (writerFailure.empty() && error != 0) {
                writerFailure = Text("WriteFile failed with ", error);
            }
            if (!writerFailure.empty()) {
                return 1;
            }
        }
        return 0;
    });
    EXPECT_TRUE("CreateThread failed", writer.Started());
    for (int i = 0; i < count; ++i) {
        // The buffer is larger than any of these messages, so two messages run together would show
        // up as a mismatch and not be hidden by a short buffer.
        AsyncIo read(256);
        DWORD error = 0;
        DWORD bytes = 0;
        RETURN_IF_FAILED(read.Outcome(read.StartRead(pair.server.Get(), 256), error, bytes));
        EXPECT_EQ(Text("read ", i, "'s result"), 0, error);
        EXPECT_TRUE(Text("read ", i, " did not return message ", i, " whole"),
                    read.Received(bytes) == messages[i]);
    }
    // The join comes before writerFailure is read: no lock guards that string, and only the end of
    // the thread makes it safe to look at.
    EXPECT_TRUE("the writer did not finish", writer.Join());
    EXPECT_TRUE(writerFailure, writerFailure.empty());
    return "";
}

// An overlapped operation resets its event when it starts, so that a signal
// left from the OVERLAPPED's last use cannot pass for this one's completion.
// Windows documents it for ReadFile; its I/O manager does the same for
// ConnectNamedPipe, also when that fails at once with ERROR_PIPE_CONNECTED,
// and Wine behaves alike.
CaseResult EventResetWhenOperationStarts() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    AsyncIo read(256);
    // Plants the stale signal by hand. With nothing written, the read cannot complete, so an event
    // still set afterwards can only be this leftover.
    SetEvent(read.Event());
    EXPECT_EQ("ReadFile with nothing written", ERROR_IO_PENDING, read.StartRead(pair.server.Get(), 256));
    EXPECT_TRUE("a pending ReadFile left its event signalled", !IsSignalled(read.Event()));

    const std::wstring name = UniquePipeName();
    OwnedHandle listening(CreateServerEnd(name));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), listening.Valid());
    AsyncIo pending;
    SetEvent(pending.Event());
    EXPECT_EQ("ConnectNamedPipe with no client", ERROR_IO_PENDING, pending.StartConnect(listening.Get()));
    EXPECT_TRUE("a pending ConnectNamedPipe left its event signalled", !IsSignalled(pending.Event()));

    const std::wstring otherName = UniquePipeName();
    OwnedHandle server(CreateServerEnd(otherName));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    // The client opens before the connect starts, which forces the immediate ERROR_PIPE_CONNECTED
    // failure. The reset has to happen on that path as well as on the pending one above.
    ClientOpen client = OpenClientEnd(otherName);
    EXPECT_TRUE(client.failure, client.handle.Valid());
    AsyncIo connected;
    SetEvent(connected.Event());
    EXPECT_EQ("ConnectNamedPipe when the client came first", ERROR_PIPE_CONNECTED,
              connected.StartConnect(server.Get()));
    EXPECT_TRUE("ConnectNamedPipe failing with ERROR_PIPE_CONNECTED left its event signalled",
                !IsSignalled(connected.Event()));
    return "";
}

CaseResult CancelPendingRead() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    AsyncIo read(256);
    EXPECT_EQ("ReadFile with nothing written", ERROR_IO_PENDING, read.StartRead(pair.server.Get(), 256));
    // CancelIo reaches only operations started by the calling thread, so the read has to be issued
    // from this thread for the cancel to find it.
    EXPECT_TRUE(Text("CancelIo failed with ", GetLastError()), CancelIo(pair.server.Get()));
    DWORD error = 0;
    DWORD bytes = 0;
    // CancelIo only asks for the cancellation. The OVERLAPPED and the buffer remain in use until
    // the read completes, so its end is awaited before the result is judged.
    RETURN_IF_FAILED(read.Finish(error, bytes));
    EXPECT_EQ("the cancelled read's error", ERROR_OPERATION_ABORTED, error);
    // The end still works after the cancel.
    RETURN_IF_FAILED(SendOne(pair.client.Get(), pair.server.Get(), WireText("still here")));
    return "";
}

CaseResult ResultOfPendingReadWithoutWait() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    AsyncIo read(256);
    EXPECT_EQ("ReadFile with nothing written", ERROR_IO_PENDING, read.StartRead(pair.server.Get(), 256));
    DWORD bytes = 0;
    // With bWait FALSE the call merely looks: it reports ERROR_IO_INCOMPLETE and leaves the read
    // pending, which the rest of the case relies on.
    EXPECT_EQ("GetOverlappedResult(bWait FALSE) on a pending read", ERROR_IO_INCOMPLETE,
              ErrorUnless(GetOverlappedResult(pair.server.Get(), read.Overlapped(), &bytes, FALSE)));
    // and once a message comes, the same read completes with it
    const Bytes message = WireText("now");
    AsyncIo write;
    DWORD error = 0;
    RETURN_IF_FAILED(write.Outcome(write.StartWrite(pair.client.Get(), message), error, bytes));
    // No second read is started: this finishes the one that was polled above, and replaces the
    // write's count in bytes with the read's.
    RETURN_IF_FAILED(read.Finish(error, bytes));
    EXPECT_EQ("the read's result once a message came", 0, error);
    EXPECT_TRUE("the read did not return the message", read.Received(bytes) == message);
    return "";
}

// Each message carries its writer and sequence number, a length that varies
// around the pipe buffer size, and a body derived from both.
Bytes NumberedMessage(BYTE writer, DWORD sequence) {
    // The length is at least 5, which leaves room for the header written below. Sequences 0 to 299
    // give 5 to 304 bytes. Seeds of the two writers stay apart while sequences are below 100000:
    // writer 1, sequence 7 gives 100007.
    Bytes message = Pattern(5 + sequence % 700, writer * 100000u + sequence);
    message[0] = writer;
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: sequence 299 is 0x12B and is stored as 2B 01 00 00.
        message[1 + i] = static_cast<BYTE>(sequence >> (8 * i));
    }
    return message;
}

// Two threads write through the same client handle while this thread reads. Since NumberedMessage
// is deterministic, the reader can rebuild each expected message and compare every byte.
CaseResult TwoWritersNeverInterleave() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    const DWORD perWriter = 300;
    // One string per writer, so the threads never write to the same one. They are read only after
    // both joins.
    std::array<std::string, 2> failures;
    auto writeAll = [&](BYTE writer) -> DWORD {
        for (DWORD sequence = 0; sequence < perWriter; ++sequence) {
            AsyncIo write;
            DWORD error = 0;
            DWORD bytes = 0;
            const Bytes message = NumberedMessage(writer, sequence);
            failures[writer] = write.Outcome(write.StartWrite(pair.client.Get(), message), error, bytes);
            // A write that reports success but took fewer bytes than the message counts as a
            // failure too, since it would cut the message.
            if (failures[writer].empty() && (error != 0 || bytes != message.size())) {
                failures[writer] = Text("writer ", int(writer), ": WriteFile gave error ", error,
                                        " after ", bytes, " of ", message.size(), " bytes");
            }
            if (!failures[writer].empty()) {
                return 1;
            }
        }
        return 0;
    };
    HelperThread first([&] { return writeAll(0); });
    HelperThread second([&] { return writeAll(1); });
    EXPECT_TRUE("CreateThread failed", first.Started() && second.Started());

    std::array<DWORD, 2> nextSequence = {0, 0};
    // Exactly 600 reads, one for each message of both writers. Taking them here also keeps the
    // writers from staying blocked behind a full pipe.
    for (DWORD received = 0; received < 2 * perWriter; ++received) {
        AsyncIo read(2048);
        DWORD error = 0;
        DWORD bytes = 0;
        RETURN_IF_FAILED(read.Outcome(read.StartRead(pair.server.Get(), 2048), error, bytes));
        EXPECT_EQ(Text("read ", received, "'s result"), 0, error);
        const Bytes message = read.Received(bytes);
        // Checked before message[0] is used, because a shorter message has no complete header and
        // an empty one has no first byte.
        EXPECT_TRUE(Text("read ", received, " returned ", bytes, " bytes, too short for a message"),
                    bytes >= 5);
        const BYTE writer = message[0];
        // The writer number indexes nextSequence below, so a damaged first byte has to be caught
        // here.
        EXPECT_TRUE(Text("read ", received, " names writer ", int(writer)), writer < 2);
        // Order is required only within each writer. The arrivals 0:0, 1:0, 1:1, 0:1 are fine,
        // while 0:1 ahead of 0:0 fails because message 0 was expected.
        const DWORD expected = nextSequence[writer]++;
        EXPECT_TRUE(Text("read ", received, " is not writer ", int(writer), "'s message ", expected,
                         " whole and alone (", bytes, " bytes)"),
                    message == NumberedMessage(writer, expected));
    }
    EXPECT_TRUE("a writer did not finish", first.Join() && second.Join());
    for (const std::string& failure : failures) {
        EXPECT_TRUE(failure, failure.empty());
    }
    return "";
}

// Returns an empty string on success, so that callers can pass it to RETURN_IF_FAILED. It waits
// for the write's own outcome before the local AsyncIo goes out of scope.
std::string WriteFromClient(PipePair& pair, const Bytes& message) {
    AsyncIo write;
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(write.Outcome(write.StartWrite(pair.client.Get(), message), error, bytes));
    EXPECT_EQ("the client's write", 0, error);
    return "";
}

// The result of read, whose completion has been waited for.
std::string ExpectRead(PipePair& pair, AsyncIo& read, const Bytes& message) {
    DWORD bytes = 0;
    // bWait is FALSE because the completion has been seen already. On an auto-reset event that
    // earlier wait has used up the signal, so the result is taken from the OVERLAPPED alone.
    EXPECT_EQ("the completed read's result", 0,
              ErrorUnless(GetOverlappedResult(pair.server.Get(), read.Overlapped(), &bytes, FALSE)));
    EXPECT_TRUE("the read did not return the message written", read.Received(bytes) == message);
    return "";
}

// Two reads of one pipe end, each with its own event, and a thread waiting
// on the first event while the second read completes: a later read with the
// first event still wakes that thread. ashgrove's pool waits so, on the
// slots' auto-reset events, while one of its threads reads the rest of a
// long message with an event of its own.
CaseResult WaiterOfOneEventWhileAnotherReadCompletes() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    const HANDLE server = pair.server.Get();
    AsyncIo slotRead(256, true);
    EXPECT_EQ("ReadFile with nothing written", ERROR_IO_PENDING, slotRead.StartRead(server, 256));
    RETURN_IF_FAILED(WriteFromClient(pair, WireText("first")));
    EXPECT_TRUE("the first read's event was not signalled", IsSignalled(slotRead.Event(), kTimeoutMs));
    RETURN_IF_FAILED(ExpectRead(pair, slotRead, WireText("first")));

    // From here until slotRead starts again, the only read outstanding is restRead, so the second
    // message has to complete it and signal its event.
    AsyncIo restRead(256);
    EXPECT_EQ("the second ReadFile with nothing written", ERROR_IO_PENDING,
              restRead.StartRead(server, 256));
    // The result of the wait becomes the thread's exit code, which lets the main thread tell a
    // wake-up from a timeout after joining.
    HelperThread waiter([&]() -> DWORD { return WaitForSingleObject(slotRead.Event(), kTimeoutMs); });
    EXPECT_TRUE("CreateThread failed", waiter.Started());
    Sleep(100);  // most likely waiting by now
    RETURN_IF_FAILED(WriteFromClient(pair, WireText("second")));
    EXPECT_TRUE("the second read's event was not signalled", IsSignalled(restRead.Event(), kTimeoutMs));
    RETURN_IF_FAILED(ExpectRead(pair, restRead, WireText("second")));

    // The read starts while the thread may already be waiting on this event. Resetting the event
    // at the start must not detach that waiter from the signal to come.
    EXPECT_EQ("ReadFile with the first event again", ERROR_IO_PENDING, slotRead.StartRead(server, 256));
    RETURN_IF_FAILED(WriteFromClient(pair, WireText("third")));
    // Twice the thread's own timeout, so a missed signal lets the thread end by itself and appears
    // as a timeout in its exit code, not as a failed join.
    EXPECT_TRUE("the waiting thread did not end", waiter.Join(2 * kTimeoutMs));
    EXPECT_EQ("the wait on the first event", WAIT_OBJECT_0, waiter.ExitCode());
    // The main thread has not waited on this event itself: the waiter's successful wait, seen
    // through the join, is what shows that the read completed.
    RETURN_IF_FAILED(ExpectRead(pair, slotRead, WireText("third")));
    return "";
}

// The copy serves on once the original is closed. The closed value fails
// ReadFile and WriteFile with ERROR_INVALID_HANDLE, also right after this
// thread did I/O through it and while the copy keeps the pipe end alive;
// nothing is created between the close and those calls, since Windows may
// hand a closed value out again.
CaseResult DuplicatedPipeEndOutlivesOriginal() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    // Traffic passes through the original in both directions first, so its value has been in real
    // use before it is closed.
    RETURN_IF_FAILED(SendOne(pair.client.Get(), pair.server.Get(), WireText("to the original")));
    RETURN_IF_FAILED(SendOne(pair.server.Get(), pair.client.Get(), WireText("from the original")));
    HANDLE copy = nullptr;
    EXPECT_TRUE(Text("DuplicateHandle failed with ", GetLastError()),
                DuplicateHandle(GetCurrentProcess(), pair.server.Get(), GetCurrentProcess(), &copy, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    OwnedHandle server(copy);
    // Both AsyncIo objects are made before the close because each brings an event, and a new
    // handle could receive the value just closed.
    AsyncIo read;
    AsyncIo write;
    const Bytes lost = WireText("lost");
    // The bare value is copied out because it is needed after the owner has closed it.
    const HANDLE closed = pair.server.Get();
    pair.server.Close();
    EXPECT_EQ("ReadFile on the closed original", ERROR_INVALID_HANDLE, read.StartRead(closed, 256));
    EXPECT_EQ("WriteFile on the closed original", ERROR_INVALID_HANDLE, write.StartWrite(closed, lost));
    // A pipe end lasts until the last handle to it closes, so the client stays connected and
    // notices nothing of the original's closing.
    RETURN_IF_FAILED(SendOne(pair.client.Get(), server.Get(), WireText("to the copy")));
    RETURN_IF_FAILED(SendOne(server.Get(), pair.client.Get(), WireText("from the copy")));
    return "";
}

}  // namespace

// Cases that take arguments are wrapped in lambdas that capture nothing. The ReadMessageInto
// entries choose sizes below, above, exactly at and far beyond the 256-byte read, to cover both
// sides of its comparison and a write that may pend.
std::vector<Case> PipeCases() {
    return {
        {"open.no_instance", OpenWithNoInstance},
        {"open.every_instance_connected", OpenWithEveryInstanceConnected},
        {"open.no_instance_listening", OpenWhileNoInstanceListens},
        {"open.open_always_and_message_mode", ClientOpensWithOpenAlways},
        {"connect.client_came_first", ConnectAfterClientCameFirst},
        {"connect.pending_until_client_opens", ConnectPendsUntilClientOpens},
        {"connect.client_came_and_went", ConnectAfterClientCameAndWent},
        {"read.completing_at_once_signals", ReadCompletingAtOnceSignals},
        {"message.request_of_54_bytes_whole",
         [] { return ReadMessageInto(WireText("Message 0 from process 812"), 256); }},
        {"message.600_bytes_into_256", [] { return ReadMessageInto(Pattern(600, 1), 256); }},
        {"message.exactly_256_bytes", [] { return ReadMessageInto(Pattern(256, 2), 256); }},
        // Far beyond any pipe or socket buffer: a request has no length limit.
        {"message.one_mebibyte_into_256", [] { return ReadMessageInto(Pattern(1 << 20, 4), 256); }},
        {"message.zero_length", ZeroLengthMessage},
        {"message.five_back_to_back_in_order", MessagesWrittenBackToBack},
        {"overlapped.event_reset_when_operation_starts", EventResetWhenOperationStarts},
        {"overlapped.cancel_pending_read", CancelPendingRead},
        {"overlapped.result_of_pending_read_without_wait", ResultOfPendingReadWithoutWait},
        {"overlapped.waiter_of_one_event_while_another_read_completes",
         WaiterOfOneEventWhileAnotherReadCompletes},
        {"write.two_threads_never_interleave", TwoWritersNeverInterleave},
        {"handle.duplicated_pipe_end_outlives_original", DuplicatedPipeEndOutlivesOriginal},
    };
}

}  // namespace conformance
