// When an operation is done: a pending read completes inside the writer's
// WriteFile, and a pending write, once read enough, inside the reader's
// ReadFile; right after the peer's call a poll sees it done, and data a call
// has written is there for a read that starts next.
#include "pipe_support.h"

#include <memory>

namespace conformance {
namespace {

// Enough rounds for a completion that trails the peer's call to show.
const int kRounds = 200;

// Done right now, by each way a program can look without waiting.
std::string DoneNow(const std::string& what, HANDLE file, AsyncIo& op, DWORD bytes) {
    EXPECT_TRUE(what + ": HasOverlappedIoCompleted is false", HasOverlappedIoCompleted(op.Overlapped()));
    EXPECT_EQ(what + ": a zero time-out wait on its event", WAIT_OBJECT_0, WaitForSingleObject(op.Event(), 0));
    DWORD got = 0;
    EXPECT_EQ(what + ": GetOverlappedResult without waiting", 0,
              ErrorUnless(GetOverlappedResult(file, op.Overlapped(), &got, FALSE)));
    EXPECT_EQ(what + ": its bytes", bytes, got);
    return "";
}

CaseResult ReadDoneWhenWriteReturns() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    for (int round = 0; round < kRounds; ++round) {
        AsyncIo read(256);
        EXPECT_EQ("ReadFile with nothing written", ERROR_IO_PENDING, read.StartRead(pair.server.Get(), 256));
        AsyncIo write;
        EXPECT_EQ("the write into the pending read", 0, write.StartWrite(pair.client.Get(), Pattern(54, round)));
        RETURN_IF_FAILED(DoneNow(Text("round ", round, ", the read"), pair.server.Get(), read, 54));
    }
    return "";
}

// The fifth 56-byte write pends over the 256-byte quota; a read of the first
// message makes room for it.
CaseResult WriteDoneWhenReadReturns() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    std::vector<std::unique_ptr<AsyncIo>> writes;
    for (int i = 0; i < 4; ++i) {
        writes.push_back(std::make_unique<AsyncIo>());
        EXPECT_EQ("a write within the quota", 0, writes.back()->StartWrite(pair.client.Get(), Pattern(56, i)));
    }
    for (int round = 0; round < kRounds / 4; ++round) {
        writes.push_back(std::make_unique<AsyncIo>());
        AsyncIo& last = *writes.back();
        EXPECT_EQ(Text("round ", round, ", the write over the quota"), ERROR_IO_PENDING,
                  last.StartWrite(pair.client.Get(), Pattern(56, round)));
        AsyncIo read(256);
        EXPECT_EQ(Text("round ", round, ", the read of a message at hand"), 0,
                  read.StartRead(pair.server.Get(), 256));
        RETURN_IF_FAILED(DoneNow(Text("round ", round, ", the write"), pair.client.Get(), last, 56));
        writes.erase(writes.begin());
    }
    return "";
}

// Data written by a call that has returned is there for the next read.
CaseResult ReadAfterWriteAtOnce() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    for (int round = 0; round < kRounds; ++round) {
        AsyncIo write;
        EXPECT_EQ("the write", 0, write.StartWrite(pair.client.Get(), Pattern(54, round)));
        AsyncIo read(256);
        EXPECT_EQ(Text("round ", round, ", a read right after the write"), 0, read.StartRead(pair.server.Get(), 256));
    }
    return "";
}

}  // namespace

std::vector<Case> CompletionCases() {
    return {
        {"completion.read_done_when_write_returns", ReadDoneWhenWriteReturns},
        {"completion.write_done_when_read_returns", WriteDoneWhenReadReturns},
        {"completion.read_after_write_at_once", ReadAfterWriteAtOnce},
    };
}

}  // namespace conformance
