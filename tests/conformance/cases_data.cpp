// What a reader finds in the pipe: empty messages in their order, the bytes
// of a write that still pends over the quota, and byte-mode peeks and reads
// across write boundaries.
#include "call_log.h"
#include "pipe_support.h"

#include <algorithm>
#include <memory>

namespace conformance {
namespace {

// How long a check waits before it concludes that an operation has not completed. A passing check
// of that kind uses the full time, and a shorter one could miss a late completion.
const DWORD kStillPendingMs = 100;

// A zero-length write completes at once, even behind writes that pend over
// the quota, and is read in its order as an empty message.
CaseResult EmptyMessageBehindPendingWrites() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    // The writes are held by pointer because the vector moves its elements as it grows, while a
    // pending write's OVERLAPPED must stay at its address.
    std::vector<std::unique_ptr<AsyncIo>> writes;
    std::vector<DWORD> started;
    for (int i = 0; i < 6; ++i) {
        writes.push_back(std::make_unique<AsyncIo>());
        // Four writes of 56 bytes make 224 and fit the 256-byte quota; the fifth would make 280
        // and pends. The results are stored so the fifth can be checked after the loop.
        started.push_back(writes.back()->StartWrite(pair.client.Get(), Pattern(56, i)));
    }
    EXPECT_EQ("the fifth write", ERROR_IO_PENDING, started[4]);
    AsyncIo empty;
    // With no bytes to charge against the quota, this write returns 0 although earlier ones are
    // still waiting.
    EXPECT_EQ("a zero-length write behind pending writes", 0, empty.StartWrite(pair.client.Get(), Bytes()));
    // Seven reads for six full writes and the empty one. The first six must bring 56 bytes each
    // and the seventh 0, so an empty message that overtook the pending writes would show up as a
    // short read.
    for (int i = 0; i < 7; ++i) {
        AsyncIo read(256);
        DWORD error = 0;
        DWORD bytes = 0;
        RETURN_IF_FAILED(read.Outcome(read.StartRead(pair.server.Get(), 256), error, bytes));
        EXPECT_EQ(Text("read ", i + 1, "'s result"), 0, error);
        EXPECT_EQ(Text("read ", i + 1, "'s bytes"), i < 6 ? 56 : 0, bytes);
    }
    return "";
}

// An empty message wakes one pending read of a message pipe, none of a byte pipe.
CaseResult EmptyMessageWakesOneRead(bool messageType, bool withRoutine = false) {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair, 256, 256, messageType));
    AsyncIo first(64);
    AsyncIo second(64);
    // Both reads are pending before the write, in a known order, so the case can tell which of
    // them an empty message completes.
    EXPECT_EQ("the first read", ERROR_IO_PENDING, first.StartRead(pair.server.Get(), 64));
    EXPECT_EQ("the second read", ERROR_IO_PENDING, second.StartRead(pair.server.Get(), 64));
    AsyncIo empty;
    ScopedCallLog calls;
    // WriteFileEx reports through its routine rather than an event, so it uses a plain OVERLAPPED.
    // That must stay alive until the routine has run.
    OVERLAPPED routineWrite{};
    if (withRoutine) {
        EXPECT_EQ("the zero-length WriteFileEx", TRUE, WriteFileEx(pair.client.Get(), "", 0, &routineWrite, LogRoutine));
        // The routine is queued to this thread and runs only during an alertable wait, which the
        // TRUE asks for. WAIT_IO_COMPLETION means it ran; a return of 0 would mean the time passed
        // without it.
        EXPECT_EQ("SleepEx running its routine", WAIT_IO_COMPLETION, SleepEx(kStillPendingMs, TRUE));
        EXPECT_TRUE(Text("the routine's report: ", calls.log.text), calls.Take() == "(0,0)");
    } else {
        EXPECT_EQ("the zero-length write", 0, empty.StartWrite(pair.client.Get(), Bytes()));
    }
    const std::string pipe = messageType ? "a message pipe" : "a byte pipe";
    if (messageType) {
        DWORD error = 0;
        DWORD bytes = 0;
        // On a message pipe the empty message is a message like others, so the oldest pending read
        // completes successfully with 0 bytes.
        RETURN_IF_FAILED(first.Finish(error, bytes));
        EXPECT_EQ("the first read of the empty message", 0, error);
        EXPECT_EQ("its bytes", 0, bytes);
    } else {
        // A byte pipe keeps no message boundaries, so a write without bytes gives the read nothing
        // to return and it stays pending.
        EXPECT_TRUE("a zero-length write completed a read of " + pipe, !IsSignalled(first.Event(), kStillPendingMs));
    }
    // Checked for both pipe types: on a message pipe the first read has used up the single empty
    // message, and on a byte pipe there was nothing to take.
    EXPECT_TRUE("a zero-length write completed a second read of " + pipe,
                !IsSignalled(second.Event(), kStillPendingMs));
    return "";
}

// Puts a message pipe's client end in byte read mode.
std::string ByteReadMode(HANDLE end) {
    // The same value also sets the wait mode. PIPE_WAIT is 0, so leaving it out keeps the end in
    // blocking mode.
    DWORD mode = PIPE_READMODE_BYTE;
    EXPECT_EQ("SetNamedPipeHandleState(PIPE_READMODE_BYTE)", 0,
              ErrorUnless(SetNamedPipeHandleState(end, &mode, nullptr, nullptr)));
    return "";
}

// An empty message written just before the writer closes is read, then the
// end; in either read mode.
CaseResult EmptyMessageBeforeClose(bool byteReadMode) {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    // The read mode belongs to the client's end and is set before the message is written, so the
    // read below already runs under it.
    if (byteReadMode) {
        RETURN_IF_FAILED(ByteReadMode(pair.client.Get()));
    }
    AsyncIo empty;
    EXPECT_EQ("the zero-length write", 0, empty.StartWrite(pair.server.Get(), Bytes()));
    // Closing the handle leaves written data for the reader, whereas DisconnectNamedPipe would
    // discard what is unread. That is why the empty message can still be expected below.
    pair.server.Close();
    AsyncIo read(64);
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(read.Outcome(read.StartRead(pair.client.Get(), 64), error, bytes));
    // Success with 0 bytes is the empty message itself, not the end of the pipe; the end shows
    // only in the next read, as ERROR_BROKEN_PIPE.
    EXPECT_EQ("the read of the empty message", 0, error);
    EXPECT_EQ("its bytes", 0, bytes);
    AsyncIo after(64);
    RETURN_IF_FAILED(after.Outcome(after.StartRead(pair.client.Get(), 64), error, bytes));
    EXPECT_EQ("the read after it", ERROR_BROKEN_PIPE, error);
    return "";
}

// In byte read mode an empty message ends a pending read with 0 bytes, and
// a read that holds bytes goes on past it.
CaseResult EmptyMessageInByteReadMode() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    RETURN_IF_FAILED(ByteReadMode(pair.client.Get()));
    AsyncIo pending(64);
    // The read has to be waiting before the empty write: this first half covers a read that holds
    // no bytes, the second half one that already has some.
    EXPECT_EQ("a read with nothing written", ERROR_IO_PENDING, pending.StartRead(pair.client.Get(), 64));
    AsyncIo empty;
    EXPECT_EQ("the zero-length write", 0, empty.StartWrite(pair.server.Get(), Bytes()));
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(pending.Finish(error, bytes));
    EXPECT_EQ("the pending read's result", 0, error);
    EXPECT_EQ("its bytes", 0, bytes);
    const Bytes abc = Pattern(3, 1);
    const Bytes de = Pattern(2, 2);
    AsyncIo first;
    AsyncIo between;
    AsyncIo last;
    // Three writes of 3, 0 and 2 bytes, so the empty message lies between two runs of data.
    EXPECT_EQ("the write of 3 bytes", 0, first.StartWrite(pair.server.Get(), abc));
    EXPECT_EQ("the empty write", 0, between.StartWrite(pair.server.Get(), Bytes()));
    EXPECT_EQ("the write of 2 bytes", 0, last.StartWrite(pair.server.Get(), de));
    RETURN_IF_FAILED(WaitForData(pair.client.Get()));
    DWORD available = 0;
    // The read must not start until the last write's bytes are there, or it could return with only
    // the first 3. The peek passes no buffer and just counts: 3 + 0 + 2 = 5.
    EXPECT_TRUE("the 5 bytes did not arrive", WaitUntil([&] {
        return PeekNamedPipe(pair.client.Get(), nullptr, 0, nullptr, &available, nullptr) && available == 5;
    }));
    // The 64-byte buffer leaves room after the 5 bytes, so the read ends because the data runs out
    // and not because the buffer is full.
    AsyncIo joined(64);
    RETURN_IF_FAILED(joined.Outcome(joined.StartRead(pair.client.Get(), 64), error, bytes));
    EXPECT_EQ("the read across the empty message", 0, error);
    EXPECT_EQ("its bytes", 5, bytes);
    Bytes both = abc;
    both.insert(both.end(), de.begin(), de.end());
    EXPECT_TRUE("the bytes read differ from those written", joined.Received(bytes) == both);
    return "";
}

// A write over the quota pends, but its bytes are in the pipe already:
// PeekNamedPipe counts them all (a byte pipe's copies them after those of
// the write before), and a byte-mode read takes them all.
CaseResult PendingWriteBytesAtHand(bool messageType) {
    PipePair pair;
    // The 3000 is the quota that the client's writes meet; the server's reads and peeks look at
    // the same direction.
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair, 256, 3000, messageType));
    const Bytes first = Pattern(3000, 5);
    const Bytes second = Pattern(5000, 6);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    AsyncIo writeFirst(3001);
    AsyncIo writeSecond(5001);
    // The first write fills the quota exactly and still completes at once. That leaves no room, so
    // the second pends whatever its size.
    EXPECT_EQ("a 3000-byte write into a 3000-byte quota", 0, writeFirst.StartWrite(pair.client.Get(), first));
    EXPECT_EQ("a 5000-byte write over the quota", ERROR_IO_PENDING, writeSecond.StartWrite(pair.client.Get(), second));
    Bytes peeked(10000);
    DWORD copied = 0;
    DWORD available = 0;
    DWORD left = 0;
    EXPECT_EQ("PeekNamedPipe", 0,
              ErrorUnless(PeekNamedPipe(pair.server.Get(), peeked.data(), 10000, &copied, &available, &left)));
    EXPECT_EQ("the bytes PeekNamedPipe counts", 8000, available);
    // In message mode a peek copies from the first message only, so it stops at 3000 even though
    // 8000 bytes are counted. A byte pipe has no such boundary and fills the buffer with both
    // writes: 3000 + 5000 = 8000.
    const DWORD expectCopied = messageType ? 3000 : 8000;
    EXPECT_EQ("the bytes PeekNamedPipe copies", expectCopied, copied);
    EXPECT_TRUE("the bytes peeked differ from those written",
                Bytes(peeked.begin(), peeked.begin() + expectCopied) == Bytes(both.begin(), both.begin() + expectCopied));
    if (messageType) {
        // What is left refers to the first message, which was copied whole: 3000 - 3000 = 0. The
        // second message's 5000 bytes appear only in the available count.
        EXPECT_EQ("the bytes PeekNamedPipe leaves of the message", 0, left);
        // The switch comes after the peek, which is checked in message mode. Without it the read
        // below would end at the first message with 3000 bytes instead of taking 8000.
        DWORD mode = PIPE_READMODE_BYTE;
        EXPECT_EQ("SetNamedPipeHandleState(PIPE_READMODE_BYTE)", 0,
                  ErrorUnless(SetNamedPipeHandleState(pair.server.Get(), &mode, nullptr, nullptr)));
    }
    AsyncIo read(10000);
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(read.Outcome(read.StartRead(pair.server.Get(), 10000), error, bytes));
    EXPECT_EQ("a byte-mode read of both writes' bytes", 0, error);
    EXPECT_EQ("the bytes it took", 8000, bytes);
    EXPECT_TRUE("the bytes read differ from those written", read.Received(bytes) == both);
    // The read has taken the second write's bytes, so the write can finish now; waiting for it
    // before the read would have had nothing to complete it.
    RETURN_IF_FAILED(writeSecond.Finish(error, bytes));
    EXPECT_EQ("the pending write's result", 0, error);
    return "";
}

// A write far longer than the quota: PeekNamedPipe counts and copies all of
// it while it pends, and a read takes it whole.
CaseResult LongPendingWritePeekedWhole(bool messageType) {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair, 256, 3000, messageType));
    // Far above the 3000-byte quota, so a pipe that exposed only the part of a pending write that
    // fits would give smaller counts below.
    const DWORD size = 40000;
    const Bytes message = Pattern(size, 7);
    AsyncIo write(size + 1);
    EXPECT_EQ("a 40000-byte write over a 3000-byte quota", ERROR_IO_PENDING, write.StartWrite(pair.client.Get(), message));
    // A peek's buffer size and the number of bytes it is expected to copy.
    struct Look {
        DWORD bufferSize;
        DWORD copied;
    };
    // Peeking removes nothing, so both rounds look at the same data: the 50000-byte buffer takes
    // the whole 40000 and the 100-byte one takes 100, while the available count is 40000 each
    // time.
    for (const Look& look : {Look{50000, size}, Look{100, 100}}) {
        Bytes peeked(look.bufferSize);
        DWORD copied = 0;
        DWORD available = 0;
        DWORD left = 0;
        EXPECT_EQ("PeekNamedPipe", 0,
                  ErrorUnless(PeekNamedPipe(pair.server.Get(), peeked.data(), look.bufferSize, &copied, &available,
                                            &left)));
        const std::string with = Text(" with a ", look.bufferSize, "-byte buffer");
        EXPECT_EQ("the bytes PeekNamedPipe counts" + with, size, available);
        EXPECT_EQ("the bytes PeekNamedPipe copies" + with, look.copied, copied);
        // On a message pipe the rest is 40000 - 40000 = 0, then 40000 - 100 = 39900. On a byte
        // pipe the message length counts as 0, and the unsigned subtraction wraps: 0 - 100 gives
        // 4294967196. The cast keeps both branches a DWORD.
        EXPECT_EQ("the bytes PeekNamedPipe leaves of the message" + with,
                  messageType ? size - look.copied : static_cast<DWORD>(0 - look.copied), left);
        EXPECT_TRUE("the bytes peeked differ from the message" + with,
                    std::equal(peeked.begin(), peeked.begin() + copied, message.begin()));
    }
    // The buffer is larger than the write, so one read can take the 40000 bytes and let the write
    // finish.
    AsyncIo read(50000);
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(read.Outcome(read.StartRead(pair.server.Get(), 50000), error, bytes));
    EXPECT_EQ("the read of the pending write's bytes", 0, error);
    EXPECT_EQ("the bytes it took", size, bytes);
    EXPECT_TRUE("the bytes read differ from the message", read.Received(bytes) == message);
    RETURN_IF_FAILED(write.Finish(error, bytes));
    EXPECT_EQ("the pending write's result", 0, error);
    return "";
}

// On a byte pipe PeekNamedPipe and a read see every byte at hand, whatever
// the writes were; the bytes left of the message are 0 less what was peeked.
CaseResult BytePipeAcrossWrites() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair, 256, 256, false));
    struct Two {
        DWORD first;
        DWORD second;
    };
    // Both rounds use the same pipe. The read at the end of a round empties it, so the second
    // round's counts start from zero; the totals of 21 and 35 bytes stay well within the quota,
    // and the writes complete at once.
    for (const Two& two : {Two{11, 10}, Two{20, 15}}) {
        const Bytes a = Pattern(two.first, 1);
        const Bytes b = Pattern(two.second, 2);
        AsyncIo writeA;
        AsyncIo writeB;
        EXPECT_EQ("the first write", 0, writeA.StartWrite(pair.client.Get(), a));
        EXPECT_EQ("the second write", 0, writeB.StartWrite(pair.client.Get(), b));
        const DWORD total = two.first + two.second;
        // The expected data is the two writes joined in order, since the pipe keeps no boundary
        // between them.
        Bytes whole = a;
        whole.insert(whole.end(), b.begin(), b.end());
        Bytes peeked(100);
        DWORD copied = 0;
        DWORD available = 0;
        DWORD left = 0;
        EXPECT_EQ("PeekNamedPipe", 0,
                  ErrorUnless(PeekNamedPipe(pair.server.Get(), peeked.data(), 100, &copied, &available, &left)));
        const std::string of = Text(" of writes of ", two.first, " and ", two.second, " bytes");
        EXPECT_EQ("the bytes PeekNamedPipe copies" + of, total, copied);
        EXPECT_EQ("the bytes PeekNamedPipe counts" + of, total, available);
        // The subtraction wraps around as a DWORD: a total of 21 gives 4294967275 and one of 35
        // gives 4294967261.
        EXPECT_EQ("the bytes PeekNamedPipe leaves of the message" + of, static_cast<DWORD>(0 - total), left);
        EXPECT_TRUE("the bytes peeked differ" + of, Bytes(peeked.begin(), peeked.begin() + total) == whole);
        AsyncIo read(100);
        DWORD error = 0;
        DWORD bytes = 0;
        // The peek left the bytes in place, so the read must return the same ones, again across
        // the boundary between the writes.
        RETURN_IF_FAILED(read.Outcome(read.StartRead(pair.server.Get(), 100), error, bytes));
        EXPECT_EQ("the read" + of, 0, error);
        EXPECT_EQ("the bytes read" + of, total, bytes);
        EXPECT_TRUE("the bytes read differ" + of, read.Received(bytes) == whole);
    }
    return "";
}

}  // namespace

// The lambdas fix the flags of the cases that take parameters, so each entry can be called without
// arguments. One function thus serves several entries, and its failure texts should make sense for
// each setting listed here.
std::vector<Case> DataCases() {
    return {
        {"data.empty_message_behind_pending_writes", EmptyMessageBehindPendingWrites},
        {"data.empty_message_wakes_one_read", [] { return EmptyMessageWakesOneRead(true); }},
        {"data.zero_write_wakes_no_read_of_byte_pipe", [] { return EmptyMessageWakesOneRead(false); }},
        {"data.zero_write_ex_wakes_no_read_of_byte_pipe", [] { return EmptyMessageWakesOneRead(false, true); }},
        {"data.empty_message_before_close", [] { return EmptyMessageBeforeClose(false); }},
        {"data.empty_message_before_close_byte_read_mode", [] { return EmptyMessageBeforeClose(true); }},
        {"data.empty_message_in_byte_read_mode", EmptyMessageInByteReadMode},
        {"data.pending_write_bytes_at_hand", [] { return PendingWriteBytesAtHand(true); }},
        {"data.pending_write_bytes_at_hand_byte_pipe", [] { return PendingWriteBytesAtHand(false); }},
        {"data.long_pending_write_peeked_whole", [] { return LongPendingWritePeekedWhole(true); }},
        {"data.long_pending_write_peeked_whole_byte_pipe", [] { return LongPendingWritePeekedWhole(false); }},
        {"data.byte_pipe_across_writes", BytePipeAcrossWrites},
    };
}

}  // namespace conformance
