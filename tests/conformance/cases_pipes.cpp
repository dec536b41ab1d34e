// Named pipe cases: opening, connecting, message framing, the codes each end
// sees when the other goes, cancellation, and concurrent writers.
#include "pipe_support.h"

#include <array>
#include <initializer_list>

namespace conformance {
namespace {

CaseResult OpenWithNoInstance() {
    ClientOpen client = OpenClientEnd(UniquePipeName());
    EXPECT_TRUE("CreateFileW succeeded on a name with no instance", !client.handle.Valid());
    EXPECT_EQ("CreateFileW's error with no instance", ERROR_FILE_NOT_FOUND, client.error);
    return "";
}

CaseResult OpenWithEveryInstanceConnected() {
    const std::wstring name = UniquePipeName();
    std::array<PipePair, 2> pairs;
    for (PipePair& pair : pairs) {
        RETURN_IF_FAILED(ConnectPair(name, 2, pair));
    }
    OwnedHandle third(CreateServerEnd(name, 2));
    const DWORD createError = third.Valid() ? 0 : GetLastError();
    EXPECT_EQ("CreateNamedPipeW's error beyond the instance limit", ERROR_PIPE_BUSY, createError);

    ClientOpen extra = OpenClientEnd(name);
    EXPECT_EQ("CreateFileW's error with every instance connected", ERROR_PIPE_BUSY, extra.error);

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
    RETURN_IF_FAILED(ConnectPair(name, 10, pair));
    ClientOpen extra = OpenClientEnd(name);
    EXPECT_EQ("CreateFileW's error with the only instance connected", ERROR_PIPE_BUSY, extra.error);
    return "";
}

CaseResult ClientOpensWithOpenAlways() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateServerEnd(name));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    SetLastError(0);
    OwnedHandle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr));
    const DWORD openError = GetLastError();
    EXPECT_TRUE(Text("CreateFileW failed with ", openError), client.Valid());
    // As for any existing file opened with OPEN_ALWAYS.
    EXPECT_EQ("the last error after CreateFileW opened an existing pipe", ERROR_ALREADY_EXISTS,
              openError);
    DWORD mode = PIPE_READMODE_MESSAGE;
    EXPECT_EQ("SetNamedPipeHandleState(PIPE_READMODE_MESSAGE)'s result", 0,
              ErrorUnless(SetNamedPipeHandleState(client.Get(), &mode, nullptr, nullptr)));
    return "";
}

CaseResult ConnectAfterClientCameFirst() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateServerEnd(name));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    ClientOpen client = OpenClientEnd(name);
    EXPECT_TRUE(client.failure, client.handle.Valid());

    AsyncIo connect;
    EXPECT_EQ("ConnectNamedPipe's error when the client came first", ERROR_PIPE_CONNECTED,
              connect.StartConnect(server.Get()));
    // A short grace period, so that a late signal is caught too.
    EXPECT_TRUE("ConnectNamedPipe signalled its event although the client came first",
                !IsSignalled(connect.Event(), 100));
    // The connection is there all the same.
    RETURN_IF_FAILED(SendOne(client.handle.Get(), server.Get(), WireText("first")));
    RETURN_IF_FAILED(SendOne(server.Get(), client.handle.Get(), WireText("second")));
    return "";
}

CaseResult ConnectPendsUntilClientOpens() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateServerEnd(name));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    AsyncIo connect;
    EXPECT_EQ("ConnectNamedPipe with no client", ERROR_IO_PENDING, connect.StartConnect(server.Get()));
    EXPECT_TRUE("the pending connect's event was signalled before any client came",
                !IsSignalled(connect.Event(), 50));
    ClientOpen client = OpenClientEnd(name);
    EXPECT_TRUE(client.failure, client.handle.Valid());
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(connect.Finish(error, bytes));
    EXPECT_EQ("the completed connect's result", 0, error);
    return "";
}

CaseResult ConnectAfterClientCameAndWent() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateServerEnd(name));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    {
        ClientOpen client = OpenClientEnd(name);
        EXPECT_TRUE(client.failure, client.handle.Valid());
    }
    AsyncIo connect;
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
    RETURN_IF_FAILED(WaitForData(pair.server.Get()));

    AsyncIo read(256);
    EXPECT_EQ("ReadFile with a message waiting (0: completed at once)", 0,
              read.StartRead(pair.server.Get(), 256));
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
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    const DWORD size = static_cast<DWORD>(message.size());
    AsyncIo write;
    const DWORD writeStarted = write.StartWrite(pair.client.Get(), message);

    AsyncIo first(readSize);
    const DWORD firstStarted = first.StartRead(pair.server.Get(), readSize);
    if (firstStarted != 0 && firstStarted != ERROR_MORE_DATA && firstStarted != ERROR_IO_PENDING) {
        return Text("ReadFile failed with ", firstStarted);
    }
    DWORD error = 0;
    DWORD bytes = 0;
    // The event is signalled on every path, ERROR_MORE_DATA at once included.
    RETURN_IF_FAILED(first.Finish(error, bytes));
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
        AsyncIo rest(2048);
        RETURN_IF_FAILED(rest.Outcome(rest.StartRead(pair.server.Get(), 2048), error, bytes));
        EXPECT_EQ("the second read's error", 0, error);
        EXPECT_EQ("bytes in the second read", size - readSize, bytes);
        const Bytes tail = rest.Received(bytes);
        received.insert(received.end(), tail.begin(), tail.end());
    }
    EXPECT_TRUE("the bytes read differ from the bytes written", received == message);

    RETURN_IF_FAILED(write.Outcome(writeStarted, error, bytes));
    EXPECT_EQ("WriteFile's result", 0, error);
    EXPECT_EQ("bytes written", size, bytes);
    return "";
}

CaseResult ZeroLengthMessage() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    // An empty message, then one with bytes: each read returns one of them.
    RETURN_IF_FAILED(SendOne(pair.client.Get(), pair.server.Get(), Bytes(), 256));
    RETURN_IF_FAILED(SendOne(pair.client.Get(), pair.server.Get(), WireText("after"), 256));
    RETURN_IF_FAILED(SendOne(pair.server.Get(), pair.client.Get(), Bytes(), 256));
    return "";
}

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
    HelperThread writer([&]() -> DWORD {
        for (const Bytes& message : messages) {
            AsyncIo write;
            DWORD error = 0;
            DWORD bytes = 0;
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
        AsyncIo read(256);
        DWORD error = 0;
        DWORD bytes = 0;
        RETURN_IF_FAILED(read.Outcome(read.StartRead(pair.server.Get(), 256), error, bytes));
        EXPECT_EQ(Text("read ", i, "'s result"), 0, error);
        EXPECT_TRUE(Text("read ", i, " did not return message ", i, " whole"),
                    read.Received(bytes) == messages[i]);
    }
    EXPECT_TRUE("the writer did not finish", writer.Join());
    EXPECT_TRUE(writerFailure, writerFailure.empty());
    return "";
}

// A read pending on one end, then the other end does something.
struct PeerGoesCase {
    const char* event;
    bool readOnClient;
    bool (*peerAction)(PipePair& pair);
    DWORD expectedError;
};

bool CloseClient(PipePair& pair) {
    pair.client.Close();
    return true;
}
bool CloseServer(PipePair& pair) {
    pair.server.Close();
    return true;
}
bool DisconnectServer(PipePair& pair) {
    return DisconnectNamedPipe(pair.server.Get()) != FALSE;
}

CaseResult PendingReadWhenPeerGoes(const PeerGoesCase& c) {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    HANDLE reader = c.readOnClient ? pair.client.Get() : pair.server.Get();
    AsyncIo read(256);
    EXPECT_EQ("ReadFile with nothing written", ERROR_IO_PENDING, read.StartRead(reader, 256));
    EXPECT_TRUE(Text(c.event, " failed with ", GetLastError()), c.peerAction(pair));
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(read.Finish(error, bytes));
    EXPECT_EQ(Text("the pending read's error after ", c.event), c.expectedError, error);
    return "";
}

// A thread blocked in GetOverlappedResult(bWait TRUE) on its pending read
// while another thread closes that very handle, as birchwick's reader is on
// "q" and a pool thread's slot is at shutdown: the read fails and the thread
// returns. Wine fails it with ERROR_BROKEN_PIPE; only the failure is relied on.
CaseResult CloseUnderBlockedReader(bool readOnClient) {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    OwnedHandle& end = readOnClient ? pair.client : pair.server;
    const HANDLE handle = end.Get();
    AsyncIo read(256);
    DWORD started = 0;
    DWORD waitError = 0;
    HelperThread reader([&]() -> DWORD {
        started = read.StartRead(handle, 256);
        if (started != ERROR_IO_PENDING) {
            return 1;
        }
        DWORD bytes = 0;
        waitError = ErrorUnless(GetOverlappedResult(handle, read.Overlapped(), &bytes, TRUE));
        return 0;
    });
    EXPECT_TRUE("CreateThread failed", reader.Started());
    Sleep(100);  // most likely blocked in GetOverlappedResult by now
    end.Close();
    if (!reader.Join()) {
        SetEvent(read.Event());  // a rescue, so that the run goes on
        EXPECT_TRUE("GetOverlappedResult(bWait TRUE) still waits after its handle closed",
                    reader.Join());
        return "GetOverlappedResult(bWait TRUE) returned only after the event was set by hand";
    }
    EXPECT_EQ("ReadFile with nothing written", ERROR_IO_PENDING, started);
    EXPECT_TRUE("GetOverlappedResult reported success for a read whose handle was closed",
                waitError != 0);
    EXPECT_TRUE("GetOverlappedResult(bWait TRUE) reported the read as still incomplete",
                waitError != ERROR_IO_INCOMPLETE);
    return "";
}

// A write pending because the reader is behind fails when the reader closes,
// so that a writer waiting for it is not stuck for good. 4 MiB pends on both
// platforms: Windows lets a writer only a buffer ahead, Linux a socket buffer.
CaseResult PendingWriteWhenReaderCloses() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    AsyncIo write;
    EXPECT_EQ("a 4 MiB WriteFile nobody reads", ERROR_IO_PENDING,
              write.StartWrite(pair.client.Get(), Pattern(4 << 20, 3)));
    pair.server.Close();
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(write.Finish(error, bytes));
    EXPECT_EQ("the pending write's error after the reader closed", ERROR_BROKEN_PIPE, error);
    return "";
}

// DisconnectNamedPipe discards what neither end has read yet, and both ends
// fail every read and write afterwards.
CaseResult BothEndsAfterDisconnect() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    DWORD error = 0;
    DWORD bytes = 0;
    for (HANDLE writer : {pair.server.Get(), pair.client.Get()}) {
        AsyncIo write;
        RETURN_IF_FAILED(write.Outcome(write.StartWrite(writer, WireText("unread")), error, bytes));
        EXPECT_EQ("a write before DisconnectNamedPipe", 0, error);
    }
    RETURN_IF_FAILED(WaitForData(pair.client.Get()));
    RETURN_IF_FAILED(WaitForData(pair.server.Get()));
    EXPECT_TRUE(Text("DisconnectNamedPipe failed with ", GetLastError()),
                DisconnectNamedPipe(pair.server.Get()));

    struct End {
        const char* name;
        HANDLE handle;
    };
    for (const End& end : {End{"server", pair.server.Get()}, End{"client", pair.client.Get()}}) {
        AsyncIo read(256);
        RETURN_IF_FAILED(read.Outcome(read.StartRead(end.handle, 256), error, bytes));
        EXPECT_EQ(Text("a read on the ", end.name, " end after DisconnectNamedPipe"),
                  ERROR_PIPE_NOT_CONNECTED, error);
        AsyncIo write;
        RETURN_IF_FAILED(write.Outcome(write.StartWrite(end.handle, WireText("late")), error, bytes));
        EXPECT_EQ(Text("a write on the ", end.name, " end after DisconnectNamedPipe"),
                  ERROR_PIPE_NOT_CONNECTED, error);
    }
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

// A write to an end whose peer closed: ERROR_NO_DATA, and the process lives on
// (no SIGPIPE on Linux) to run the next line.
CaseResult WriteToGonePeer(bool writeOnClient) {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    OwnedHandle& writer = writeOnClient ? pair.client : pair.server;
    OwnedHandle& peer = writeOnClient ? pair.server : pair.client;
    peer.Close();
    for (int attempt = 0; attempt < 2; ++attempt) {
        AsyncIo write;
        DWORD error = 0;
        DWORD bytes = 0;
        RETURN_IF_FAILED(write.Outcome(write.StartWrite(writer.Get(), WireText("anyone?")), error, bytes));
        EXPECT_EQ(Text("write ", attempt + 1, " to a closed peer"), ERROR_NO_DATA, error);
    }
    return "";
}

// What was written before the writer closed still arrives; then the pipe is broken.
CaseResult DataBeforeCloseDelivered(bool writeOnClient) {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    OwnedHandle& writer = writeOnClient ? pair.client : pair.server;
    OwnedHandle& reader = writeOnClient ? pair.server : pair.client;
    const Bytes message = WireText("last words");
    AsyncIo write;
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(write.Outcome(write.StartWrite(writer.Get(), message), error, bytes));
    EXPECT_EQ("WriteFile's result", 0, error);
    writer.Close();

    AsyncIo read(256);
    RETURN_IF_FAILED(read.Outcome(read.StartRead(reader.Get(), 256), error, bytes));
    EXPECT_EQ("the read after the writer closed", 0, error);
    EXPECT_TRUE("the message written before the close did not arrive whole",
                read.Received(bytes) == message);
    AsyncIo next(256);
    RETURN_IF_FAILED(next.Outcome(next.StartRead(reader.Get(), 256), error, bytes));
    EXPECT_EQ("the read after the last message", ERROR_BROKEN_PIPE, error);
    return "";
}

CaseResult CancelPendingRead() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    AsyncIo read(256);
    EXPECT_EQ("ReadFile with nothing written", ERROR_IO_PENDING, read.StartRead(pair.server.Get(), 256));
    EXPECT_TRUE(Text("CancelIo failed with ", GetLastError()), CancelIo(pair.server.Get()));
    DWORD error = 0;
    DWORD bytes = 0;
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
    EXPECT_EQ("GetOverlappedResult(bWait FALSE) on a pending read", ERROR_IO_INCOMPLETE,
              ErrorUnless(GetOverlappedResult(pair.server.Get(), read.Overlapped(), &bytes, FALSE)));
    // and once a message comes, the same read completes with it
    const Bytes message = WireText("now");
    AsyncIo write;
    DWORD error = 0;
    RETURN_IF_FAILED(write.Outcome(write.StartWrite(pair.client.Get(), message), error, bytes));
    RETURN_IF_FAILED(read.Finish(error, bytes));
    EXPECT_EQ("the read's result once a message came", 0, error);
    EXPECT_TRUE("the read did not return the message", read.Received(bytes) == message);
    return "";
}

// Each message carries its writer and sequence number, a length that varies
// around the pipe buffer size, and a body derived from both.
Bytes NumberedMessage(BYTE writer, DWORD sequence) {
    Bytes message = Pattern(5 + sequence % 700, writer * 100000u + sequence);
    message[0] = writer;
    for (int i = 0; i < 4; ++i) {
        message[1 + i] = static_cast<BYTE>(sequence >> (8 * i));
    }
    return message;
}

CaseResult TwoWritersNeverInterleave() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    const DWORD perWriter = 300;
    std::array<std::string, 2> failures;
    auto writeAll = [&](BYTE writer) -> DWORD {
        for (DWORD sequence = 0; sequence < perWriter; ++sequence) {
            AsyncIo write;
            DWORD error = 0;
            DWORD bytes = 0;
            const Bytes message = NumberedMessage(writer, sequence);
            failures[writer] = write.Outcome(write.StartWrite(pair.client.Get(), message), error, bytes);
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
    for (DWORD received = 0; received < 2 * perWriter; ++received) {
        AsyncIo read(2048);
        DWORD error = 0;
        DWORD bytes = 0;
        RETURN_IF_FAILED(read.Outcome(read.StartRead(pair.server.Get(), 2048), error, bytes));
        EXPECT_EQ(Text("read ", received, "'s result"), 0, error);
        const Bytes message = read.Received(bytes);
        EXPECT_TRUE(Text("read ", received, " returned ", bytes, " bytes, too short for a message"),
                    bytes >= 5);
        const BYTE writer = message[0];
        EXPECT_TRUE(Text("read ", received, " names writer ", int(writer)), writer < 2);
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

CaseResult DuplicatedPipeEndOutlivesOriginal() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    HANDLE copy = nullptr;
    EXPECT_TRUE(Text("DuplicateHandle failed with ", GetLastError()),
                DuplicateHandle(GetCurrentProcess(), pair.server.Get(), GetCurrentProcess(), &copy, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    OwnedHandle server(copy);
    pair.server.Close();
    RETURN_IF_FAILED(SendOne(pair.client.Get(), server.Get(), WireText("to the copy")));
    RETURN_IF_FAILED(SendOne(server.Get(), pair.client.Get(), WireText("from the copy")));
    return "";
}

const PeerGoesCase kClientCloses = {"the client closed", false, CloseClient, ERROR_BROKEN_PIPE};
const PeerGoesCase kServerCloses = {"the server closed", true, CloseServer, ERROR_BROKEN_PIPE};
const PeerGoesCase kServerDisconnects = {"DisconnectNamedPipe", true, DisconnectServer,
                                         ERROR_PIPE_NOT_CONNECTED};
// As when ashgrove releases a slot whose read is pending.
const PeerGoesCase kServerDisconnectsItself = {"the server's own DisconnectNamedPipe", false,
                                               DisconnectServer, ERROR_PIPE_NOT_CONNECTED};

}  // namespace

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
        {"message.zero_length", ZeroLengthMessage},
        {"message.five_back_to_back_in_order", MessagesWrittenBackToBack},
        {"peer.client_closes_during_server_read", [] { return PendingReadWhenPeerGoes(kClientCloses); }},
        {"peer.server_closes_during_client_read", [] { return PendingReadWhenPeerGoes(kServerCloses); }},
        {"peer.disconnect_during_client_read",
         [] { return PendingReadWhenPeerGoes(kServerDisconnects); }},
        {"peer.disconnect_during_own_server_read",
         [] { return PendingReadWhenPeerGoes(kServerDisconnectsItself); }},
        {"peer.both_ends_after_disconnect", BothEndsAfterDisconnect},
        {"peer.pending_write_when_reader_closes", PendingWriteWhenReaderCloses},
        {"close.client_end_under_its_blocked_reader", [] { return CloseUnderBlockedReader(true); }},
        {"close.server_end_under_its_blocked_reader", [] { return CloseUnderBlockedReader(false); }},
        {"peer.client_writes_to_closed_server", [] { return WriteToGonePeer(true); }},
        {"peer.server_writes_to_closed_client", [] { return WriteToGonePeer(false); }},
        {"peer.client_data_before_close_delivered", [] { return DataBeforeCloseDelivered(true); }},
        {"peer.server_data_before_close_delivered", [] { return DataBeforeCloseDelivered(false); }},
        {"overlapped.event_reset_when_operation_starts", EventResetWhenOperationStarts},
        {"overlapped.cancel_pending_read", CancelPendingRead},
        {"overlapped.result_of_pending_read_without_wait", ResultOfPendingReadWithoutWait},
        {"write.two_threads_never_interleave", TwoWritersNeverInterleave},
        {"handle.duplicated_pipe_end_outlives_original", DuplicatedPipeEndOutlivesOriginal},
    };
}

}  // namespace conformance
