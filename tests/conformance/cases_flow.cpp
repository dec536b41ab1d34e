// Flow control: the reading end's buffer size is the quota of bytes written
// and not yet read. A write that fits completes at once, one that does not
// pends until the reader has read enough, and pending writes complete in
// order; a pending write ends with its pipe.
#include "pipe_support.h"

#include <memory>

namespace conformance {
namespace {

const DWORD kRequestSize = 56;  // about a request of the programs

// A grace period for "still pending": a completion that would come late is
// caught too.
const DWORD kStillPendingMs = 100;

Bytes Numbered(DWORD index, DWORD size = kRequestSize) {
    return Pattern(size, 1000 + index);
}

// Overlapped writes started back to back, with the outcome of each start.
struct Writes {
    std::vector<std::unique_ptr<AsyncIo>> ops;
    std::vector<DWORD> started;

    void Start(HANDLE pipe, DWORD count, DWORD size = kRequestSize) {
        for (DWORD i = 0; i < count; ++i) {
            ops.push_back(std::make_unique<AsyncIo>(size + 1));
            started.push_back(ops.back()->StartWrite(pipe, Numbered(static_cast<DWORD>(ops.size()) - 1, size)));
        }
    }
    // The first `atOnce` completed within their call, the rest pend.
    std::string Expect(DWORD atOnce) const {
        for (size_t i = 0; i < started.size(); ++i) {
            EXPECT_EQ(Text("the start of write ", i + 1, " of ", started.size()),
                      i < atOnce ? 0 : ERROR_IO_PENDING, started[i]);
        }
        return "";
    }
    // Write i has completed whole, within kTimeoutMs.
    std::string Completed(size_t i, DWORD size = kRequestSize) {
        DWORD error = 0;
        DWORD bytes = 0;
        RETURN_IF_FAILED(ops[i]->Outcome(started[i], error, bytes));
        EXPECT_EQ(Text("write ", i + 1, "'s result"), 0, error);
        EXPECT_EQ(Text("bytes written by write ", i + 1), size, bytes);
        started[i] = 0;  // taken
        return "";
    }
    bool Pending(size_t i, DWORD graceMs = kStillPendingMs) const {
        return !IsSignalled(ops[i]->Event(), graceMs);
    }
};

// Reads the next message on `reader` and checks it is write `index`'s.
std::string ReadNumbered(HANDLE reader, DWORD index, DWORD size = kRequestSize) {
    AsyncIo read(size + 256);
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(read.Outcome(read.StartRead(reader, size + 256), error, bytes));
    EXPECT_EQ(Text("the read of message ", index + 1), 0, error);
    EXPECT_TRUE(Text("read ", index + 1, " is not message ", index + 1, " whole (", bytes, " bytes)"),
                read.Received(bytes) == Numbered(index, size));
    return "";
}

// 4 x 56 bytes fit in 256, the fifth does not; it completes once the first
// message has been read.
CaseResult FiveWritesReaderIdle() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    Writes writes;
    writes.Start(pair.client.Get(), 5);
    RETURN_IF_FAILED(writes.Expect(4));
    EXPECT_TRUE("the fifth write completed with the reader idle", writes.Pending(4));
    RETURN_IF_FAILED(ReadNumbered(pair.server.Get(), 0));
    RETURN_IF_FAILED(writes.Completed(4));
    for (DWORD i = 0; i < 5; ++i) {
        if (i > 0) {
            RETURN_IF_FAILED(ReadNumbered(pair.server.Get(), i));
        }
        RETURN_IF_FAILED(writes.Completed(i));
    }
    return "";
}

// Fifty writes: four complete, the rest complete one by one, in order, each
// as the reader takes one more message.
CaseResult FiftyWritesCompleteInOrder() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    const DWORD count = 50;
    Writes writes;
    writes.Start(pair.client.Get(), count);
    RETURN_IF_FAILED(writes.Expect(4));
    for (DWORD i = 0; i < 4; ++i) {
        RETURN_IF_FAILED(writes.Completed(i));
    }
    EXPECT_TRUE("the fifth write completed with the reader idle", writes.Pending(4));
    for (DWORD read = 0; read < count; ++read) {
        RETURN_IF_FAILED(ReadNumbered(pair.server.Get(), read));
        const DWORD next = read + 4;  // the write this read makes room for
        if (next < count) {
            RETURN_IF_FAILED(writes.Completed(next));
        }
        if (next + 1 < count) {
            EXPECT_TRUE(Text("write ", next + 2, " completed before its turn, after ", read + 1, " reads"),
                        writes.Pending(next + 1, read < 3 ? kStillPendingMs : 0));
        }
    }
    return "";
}

// A write longer than the quota pends until all but a quota's worth of it
// has been read: after 256 of 600 bytes it still pends, after 344 it is done.
CaseResult LongWritePendsThroughPartialReads() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    const Bytes message = Numbered(0, 600);
    Writes writes;
    writes.Start(pair.client.Get(), 1, 600);
    RETURN_IF_FAILED(writes.Expect(0));
    EXPECT_TRUE("a 600-byte write completed with the reader idle", writes.Pending(0));
    Bytes received;
    struct Part {
        DWORD size;
        DWORD error;
        bool writeDone;
    };
    for (const Part& part : {Part{256, ERROR_MORE_DATA, false}, Part{87, ERROR_MORE_DATA, false},
                             Part{1, ERROR_MORE_DATA, true}, Part{2048, 0, true}}) {
        AsyncIo read(part.size);
        DWORD error = 0;
        DWORD bytes = 0;
        RETURN_IF_FAILED(read.Outcome(read.StartRead(pair.server.Get(), part.size), error, bytes));
        EXPECT_EQ(Text("a ", part.size, "-byte read of the 600-byte message"), part.error, error);
        const Bytes got = read.Received(bytes);
        received.insert(received.end(), got.begin(), got.end());
        const std::string unread = Text(600 - received.size(), " of its bytes unread");
        if (part.writeDone) {
            EXPECT_TRUE("the write still pends with " + unread, IsSignalled(writes.ops[0]->Event(), kTimeoutMs));
        } else {
            EXPECT_TRUE("the write completed with " + unread, writes.Pending(0));
        }
    }
    EXPECT_TRUE("the reads did not return the message", received == message);
    RETURN_IF_FAILED(writes.Completed(0, 600));
    return "";
}

// Each way has its own quota: client to server the server's in-size, server
// to client its out-size.
CaseResult EachWayItsOwnQuota() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair, 1024, 256));
    Writes toServer;
    toServer.Start(pair.client.Get(), 5);
    RETURN_IF_FAILED(toServer.Expect(4));
    Writes toClient;
    toClient.Start(pair.server.Get(), 19);
    RETURN_IF_FAILED(toClient.Expect(18));
    for (DWORD i = 0; i < 19; ++i) {
        RETURN_IF_FAILED(ReadNumbered(pair.client.Get(), i));
    }
    RETURN_IF_FAILED(toClient.Completed(18));
    for (DWORD i = 0; i < 5; ++i) {
        RETURN_IF_FAILED(ReadNumbered(pair.server.Get(), i));
    }
    RETURN_IF_FAILED(toServer.Completed(4));
    return "";
}

// A pending write ends with its pipe: the client's when the server
// disconnects, the server's when the client closes.
CaseResult PendingWriteWhenPipeEnds(bool serverDisconnects) {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    Writes writes;
    writes.Start(serverDisconnects ? pair.client.Get() : pair.server.Get(), 5);
    RETURN_IF_FAILED(writes.Expect(4));
    if (serverDisconnects) {
        EXPECT_TRUE(Text("DisconnectNamedPipe failed with ", GetLastError()),
                    DisconnectNamedPipe(pair.server.Get()));
    } else {
        pair.client.Close();
    }
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(writes.ops[4]->Finish(error, bytes));
    EXPECT_EQ(serverDisconnects ? "the client's pending write after DisconnectNamedPipe"
                                : "the server's pending write after the client closed",
              serverDisconnects ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE, error);
    return "";
}

// A read that waits takes a write's bytes at once: a write longer than the
// quota completes within the call, as long as the rest fits the quota.
CaseResult WriteIntoWaitingRead() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    struct Into {
        DWORD readSize;
        DWORD writeSize;
        DWORD started;
    };
    for (const Into& c : {Into{2048, 600, 0}, Into{300, 556, 0}, Into{300, 557, ERROR_IO_PENDING}}) {
        AsyncIo read(c.readSize);
        EXPECT_EQ("ReadFile with nothing written", ERROR_IO_PENDING, read.StartRead(pair.server.Get(), c.readSize));
        Writes writes;
        writes.Start(pair.client.Get(), 1, c.writeSize);
        EXPECT_EQ(Text("a ", c.writeSize, "-byte write into a waiting ", c.readSize, "-byte read"), c.started,
                  writes.started[0]);
        DWORD error = 0;
        DWORD bytes = 0;
        RETURN_IF_FAILED(read.Finish(error, bytes));
        const bool whole = c.readSize >= c.writeSize;
        EXPECT_EQ("the waiting read's result", whole ? 0 : ERROR_MORE_DATA, error);
        if (!whole) {
            AsyncIo rest(2048);
            RETURN_IF_FAILED(rest.Outcome(rest.StartRead(pair.server.Get(), 2048), error, bytes));
            EXPECT_EQ("the read of the rest", 0, error);
        }
        RETURN_IF_FAILED(writes.Completed(0, c.writeSize));
    }
    return "";
}

}  // namespace

std::vector<Case> FlowCases() {
    return {
        {"flow.five_writes_reader_idle", FiveWritesReaderIdle},
        {"flow.write_into_waiting_read", WriteIntoWaitingRead},
        {"flow.fifty_writes_complete_in_order", FiftyWritesCompleteInOrder},
        {"flow.long_write_pends_through_partial_reads", LongWritePendsThroughPartialReads},
        {"flow.each_way_its_own_quota", EachWayItsOwnQuota},
        {"flow.pending_write_when_server_disconnects", [] { return PendingWriteWhenPipeEnds(true); }},
        {"flow.pending_write_when_client_closes", [] { return PendingWriteWhenPipeEnds(false); }},
    };
}

}  // namespace conformance
