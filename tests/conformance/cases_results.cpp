// What a finished operation reports: OVERLAPPED::Internal holds NTSTATUS
// values (STATUS_PENDING while the operation runs), InternalHigh the bytes
// moved, and GetOverlappedResult gives them back as Win32 codes; a read into
// too small a buffer is a warning, a failure at once leaves the record alone.
#include "pipe_support.h"

#include <memory>

namespace conformance {
namespace {

// NTSTATUS values (ntstatus.h, which a program does not include with windows.h).
const DWORD kStatusSuccess = 0;
const DWORD kStatusBufferOverflow = 0x80000005;
const DWORD kStatusPipeBroken = 0xC000014B;
const DWORD kStatusPipeDisconnected = 0xC00000B0;
const DWORD kStatusCancelled = 0xC0000120;

DWORD Internal(OVERLAPPED* ov) {
    return static_cast<DWORD>(ov->Internal);
}
DWORD InternalHigh(OVERLAPPED* ov) {
    return static_cast<DWORD>(ov->InternalHigh);
}

// GetOverlappedResult without waiting, checked against what it should give.
std::string ExpectResult(const std::string& what, HANDLE file, OVERLAPPED* ov, DWORD error, DWORD bytes) {
    DWORD got = 12345;
    const DWORD result = ErrorUnless(GetOverlappedResult(file, ov, &got, FALSE));
    EXPECT_EQ(what + ": GetOverlappedResult's error", error, result);
    EXPECT_EQ(what + ": GetOverlappedResult's bytes", bytes, got);
    return "";
}

// A message longer than the buffer, at hand when the read starts: the read
// ends within the call with ERROR_MORE_DATA, which Windows keeps as the
// warning STATUS_BUFFER_OVERFLOW with the bytes it moved, and a caller's
// count stays 0 as for any overlapped call that does not return TRUE.
CaseResult MoreDataAtOnce() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    AsyncIo write;
    EXPECT_EQ("the 100-byte write", 0, write.StartWrite(pair.client.Get(), Pattern(100, 3)));
    RETURN_IF_FAILED(WaitForData(pair.server.Get()));
    AsyncIo read(40);
    DWORD count = 77;
    Bytes buffer(40);
    const DWORD result = ErrorUnless(ReadFile(pair.server.Get(), buffer.data(), 40, &count, read.Overlapped()));
    EXPECT_EQ("a 40-byte read of a 100-byte message", ERROR_MORE_DATA, result);
    EXPECT_EQ("the read's count returned by ReadFile", 0, count);
    EXPECT_EQ("Internal after ERROR_MORE_DATA", kStatusBufferOverflow, Internal(read.Overlapped()));
    EXPECT_EQ("InternalHigh after ERROR_MORE_DATA", 40, InternalHigh(read.Overlapped()));
    EXPECT_TRUE("the event of a read that ended with ERROR_MORE_DATA is not set", IsSignalled(read.Event()));
    RETURN_IF_FAILED(ExpectResult("the 40-byte read", pair.server.Get(), read.Overlapped(), ERROR_MORE_DATA, 40));
    AsyncIo rest(100);
    count = 77;
    const DWORD restResult = ErrorUnless(ReadFile(pair.server.Get(), buffer.data(), 40, &count, rest.Overlapped()));
    EXPECT_EQ("the read of the rest", ERROR_MORE_DATA, restResult);
    count = 77;
    AsyncIo last(100);
    EXPECT_EQ("the read of the last 20 bytes", 0,
              ErrorUnless(ReadFile(pair.server.Get(), buffer.data(), 40, &count, last.Overlapped())));
    EXPECT_EQ("the count of a read that returned TRUE", 20, count);
    EXPECT_EQ("Internal after a read that returned TRUE", kStatusSuccess, Internal(last.Overlapped()));
    EXPECT_EQ("InternalHigh after a read that returned TRUE", 20, InternalHigh(last.Overlapped()));
    return "";
}

// A pending read: STATUS_PENDING while it waits, then the status of its end.
CaseResult PendingReadStatuses() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    AsyncIo read(40);
    EXPECT_EQ("ReadFile with nothing written", ERROR_IO_PENDING, read.StartRead(pair.server.Get(), 40));
    EXPECT_EQ("Internal of a pending read", STATUS_PENDING, Internal(read.Overlapped()));
    AsyncIo write;
    EXPECT_EQ("the 100-byte write", 0, write.StartWrite(pair.client.Get(), Pattern(100, 4)));
    EXPECT_TRUE("the pending read did not complete", IsSignalled(read.Event(), kTimeoutMs));
    EXPECT_EQ("Internal of a pending read that ended with ERROR_MORE_DATA", kStatusBufferOverflow,
              Internal(read.Overlapped()));
    EXPECT_EQ("InternalHigh of that read", 40, InternalHigh(read.Overlapped()));
    RETURN_IF_FAILED(ExpectResult("the pending 40-byte read", pair.server.Get(), read.Overlapped(),
                                  ERROR_MORE_DATA, 40));
    AsyncIo rest(100);
    EXPECT_EQ("ReadFile of the rest", 0, rest.StartRead(pair.server.Get(), 100));
    EXPECT_EQ("Internal of a read that completed at once", kStatusSuccess, Internal(rest.Overlapped()));
    EXPECT_EQ("InternalHigh of that read", 60, InternalHigh(rest.Overlapped()));
    return "";
}

// How a pending read or write fails, in Internal and through GetOverlappedResult.
struct Failure {
    const char* what;
    bool write;  // a write pending over the quota, else a read
    bool serverWaits;  // the server's operation, else the client's
    int ending;  // 0: the other end closes; 1: DisconnectNamedPipe; 2: CancelIo
    DWORD status;
    DWORD error;
};

CaseResult PendingFailures() {
    const Failure failures[] = {
        {"a server read when the client closes", false, true, 0, kStatusPipeBroken, ERROR_BROKEN_PIPE},
        {"a client read when the server disconnects", false, false, 1, kStatusPipeDisconnected,
         ERROR_PIPE_NOT_CONNECTED},
        {"a client read when the server closes", false, false, 0, kStatusPipeBroken, ERROR_BROKEN_PIPE},
        {"a cancelled read", false, true, 2, kStatusCancelled, ERROR_OPERATION_ABORTED},
        {"a server write when the client closes", true, true, 0, kStatusPipeBroken, ERROR_BROKEN_PIPE},
        {"a client write when the server disconnects", true, false, 1, kStatusPipeDisconnected,
         ERROR_PIPE_NOT_CONNECTED},
        {"a cancelled write", true, false, 2, kStatusCancelled, ERROR_OPERATION_ABORTED},
    };
    for (const Failure& f : failures) {
        PipePair pair;
        RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
        HANDLE mine = f.serverWaits ? pair.server.Get() : pair.client.Get();
        std::vector<std::unique_ptr<AsyncIo>> earlier;
        AsyncIo op(600);
        if (f.write) {
            // 4 x 56 bytes fill most of the 256-byte quota: the fifth pends.
            for (int i = 0; i < 4; ++i) {
                earlier.push_back(std::make_unique<AsyncIo>());
                EXPECT_EQ(Text(f.what, ": an earlier write"), 0, earlier.back()->StartWrite(mine, Pattern(56, i)));
            }
            EXPECT_EQ(Text(f.what, ": its start"), ERROR_IO_PENDING, op.StartWrite(mine, Pattern(56, 9)));
        } else {
            EXPECT_EQ(Text(f.what, ": its start"), ERROR_IO_PENDING, op.StartRead(mine, 600));
        }
        if (f.ending == 0) {
            (f.serverWaits ? pair.client : pair.server).Close();
        } else if (f.ending == 1) {
            EXPECT_TRUE(Text("DisconnectNamedPipe failed with ", GetLastError()),
                        DisconnectNamedPipe(pair.server.Get()));
        } else {
            EXPECT_TRUE(Text("CancelIo failed with ", GetLastError()), CancelIo(mine));
        }
        EXPECT_TRUE(Text(f.what, ": it did not end"), IsSignalled(op.Event(), kTimeoutMs));
        EXPECT_EQ(Text(f.what, ": Internal"), f.status, Internal(op.Overlapped()));
        EXPECT_EQ(Text(f.what, ": InternalHigh"), 0, InternalHigh(op.Overlapped()));
        RETURN_IF_FAILED(ExpectResult(f.what, mine, op.Overlapped(), f.error, 0));
    }
    return "";
}

// A call that fails before any I/O begins leaves the record as the caller
// gave it, but for the pending status the call itself stores first.
CaseResult FailureAtOnceLeavesRecord() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    EXPECT_TRUE(Text("DisconnectNamedPipe failed with ", GetLastError()), DisconnectNamedPipe(pair.server.Get()));
    for (bool write : {false, true}) {
        AsyncIo op(64);
        op.Overlapped()->InternalHigh = 4321;
        DWORD count = 77;
        Bytes buffer(64);
        const DWORD result = ErrorUnless(
            write ? WriteFile(pair.server.Get(), buffer.data(), 64, &count, op.Overlapped())
                  : ReadFile(pair.server.Get(), buffer.data(), 64, &count, op.Overlapped()));
        const std::string what = write ? "a write on a disconnected end" : "a read on a disconnected end";
        EXPECT_EQ(what, ERROR_PIPE_NOT_CONNECTED, result);
        EXPECT_EQ(what + ": its count", 0, count);
        EXPECT_EQ(what + ": InternalHigh", 4321, InternalHigh(op.Overlapped()));
        EXPECT_EQ(what + ": Internal", STATUS_PENDING, Internal(op.Overlapped()));
        EXPECT_TRUE(what + ": its event is set", !IsSignalled(op.Event()));
    }
    return "";
}

}  // namespace

std::vector<Case> ResultCases() {
    return {
        {"result.more_data_at_once", MoreDataAtOnce},
        {"result.pending_read_statuses", PendingReadStatuses},
        {"result.pending_failures", PendingFailures},
        {"result.failure_at_once_leaves_record", FailureAtOnceLeavesRecord},
    };
}

}  // namespace conformance
