// Pipe end cases: the codes each end sees when the other closes or
// disconnects, a handle closed under its own blocked reader, and what becomes
// of data written before the end.
#include "pipe_support.h"

#include <initializer_list>

namespace conformance {
namespace {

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
// returns with ERROR_BROKEN_PIPE: a close is not a cancel.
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
    EXPECT_EQ("GetOverlappedResult for a read whose handle another thread closed", ERROR_BROKEN_PIPE,
              waitError);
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

const PeerGoesCase kClientCloses = {"the client closed", false, CloseClient, ERROR_BROKEN_PIPE};
const PeerGoesCase kServerCloses = {"the server closed", true, CloseServer, ERROR_BROKEN_PIPE};
const PeerGoesCase kServerDisconnects = {"DisconnectNamedPipe", true, DisconnectServer,
                                         ERROR_PIPE_NOT_CONNECTED};
// As when ashgrove releases a slot whose read is pending.
const PeerGoesCase kServerDisconnectsItself = {"the server's own DisconnectNamedPipe", false,
                                               DisconnectServer, ERROR_PIPE_NOT_CONNECTED};

}  // namespace

std::vector<Case> PipeEndCases() {
    return {
        {"peer.client_closes_during_server_read", [] { return PendingReadWhenPeerGoes(kClientCloses); }},
        {"peer.server_closes_during_client_read", [] { return PendingReadWhenPeerGoes(kServerCloses); }},
        {"peer.disconnect_during_client_read",
         [] { return PendingReadWhenPeerGoes(kServerDisconnects); }},
        {"peer.disconnect_during_own_server_read",
         [] { return PendingReadWhenPeerGoes(kServerDisconnectsItself); }},
        {"peer.both_ends_after_disconnect", BothEndsAfterDisconnect},
        {"peer.pending_write_when_reader_closes", PendingWriteWhenReaderCloses},
        {"peer.client_writes_to_closed_server", [] { return WriteToGonePeer(true); }},
        {"peer.server_writes_to_closed_client", [] { return WriteToGonePeer(false); }},
        {"peer.client_data_before_close_delivered", [] { return DataBeforeCloseDelivered(true); }},
        {"peer.server_data_before_close_delivered", [] { return DataBeforeCloseDelivered(false); }},
        {"close.client_end_under_its_blocked_reader", [] { return CloseUnderBlockedReader(true); }},
        {"close.server_end_under_its_blocked_reader", [] { return CloseUnderBlockedReader(false); }},
    };
}

}  // namespace conformance
