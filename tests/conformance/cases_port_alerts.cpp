// An alertable GetQueuedCompletionStatusEx: with no packet to take, APCs and
// completion routines queued to the thread (before the call or while it
// sleeps) run inside it, and it returns FALSE with WAIT_IO_COMPLETION and no
// entries; a packet waiting is taken first; without fAlertable the APCs stay
// queued.
#include "call_log.h"
#include "conformance.h"
#include "pipe_support.h"

#include <atomic>
#include <string>

namespace conformance {
namespace {

// What one GetQueuedCompletionStatusEx returned.
struct ExResult {
    BOOL ok = FALSE;
    DWORD error = 0;  // the last error when ok is FALSE
    ULONG removed = 0;
    OVERLAPPED_ENTRY entries[4] = {};
};

ExResult DequeueEx(HANDLE port, DWORD ms, BOOL alertable) {
    ExResult r;
    r.removed = 99;  // the call must set it, also when it fails
    SetLastError(0);
    r.ok = GetQueuedCompletionStatusEx(port, r.entries, 4, &r.removed, ms, alertable);
    r.error = r.ok ? 0 : GetLastError();
    return r;
}

// The outcome of an alertable wait that an APC ended.
std::string ExpectAlerted(const std::string& what, const ExResult& r) {
    EXPECT_TRUE(Text(what, " returned TRUE with ", r.removed, " entries"), !r.ok);
    EXPECT_EQ(Text(what, "'s last error"), WAIT_IO_COMPLETION, r.error);
    return "";
}

OwnedHandle NewPort() {
    return OwnedHandle(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
}

// An APC and a completion routine queued before the call run in it, in the
// order queued, whatever the time-out.
CaseResult AlertableRunsQueuedApcs() {
    ScopedCallLog scoped;
    OwnedHandle port = NewPort();
    EXPECT_TRUE(Text("CreateIoCompletionPort failed with ", GetLastError()), port.Valid());
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    const DWORD timeouts[] = {0, 50, kTimeoutMs};
    for (DWORD ms : timeouts) {
        scoped.log.text.clear();
        EXPECT_TRUE(Text("QueueUserAPC failed with ", GetLastError()),
                    QueueUserAPC(LogApc, GetCurrentThread(), 'a'));
        OVERLAPPED ov = {};
        const char message[] = "hi";
        EXPECT_TRUE(Text("WriteFileEx failed with ", GetLastError()),
                    WriteFileEx(pair.client.Get(), message, 2, &ov, LogRoutine));
        RETURN_IF_FAILED(WaitForData(pair.server.Get()));
        EXPECT_TRUE(Text("QueueUserAPC failed with ", GetLastError()),
                    QueueUserAPC(LogApc, GetCurrentThread(), 'b'));
        const std::string what = Text("an alertable GetQueuedCompletionStatusEx of ", ms, " ms with APCs queued");
        RETURN_IF_FAILED(ExpectAlerted(what, DequeueEx(port.Get(), ms, TRUE)));
        EXPECT_TRUE(Text("what ran in ", what, ": \"", scoped.log.text, "\""), scoped.log.text == "a(0,2)b");
        EXPECT_EQ("the thread they ran on", GetCurrentThreadId(), scoped.log.thread);
        AsyncIo read;
        DWORD error = 0;
        DWORD bytes = 0;
        RETURN_IF_FAILED(read.Outcome(read.StartRead(pair.server.Get(), 8), error, bytes));
        EXPECT_EQ("reading the message back", 0, error);
    }
    return "";
}

// An APC queued to a thread asleep in the call, or a read's routine
// completed while it sleeps, ends the call at once and runs there; the port
// is left as it was, so that a packet posted later waits for the next call.
CaseResult AlertableEndedWhileAsleep() {
    ScopedCallLog scoped;
    OwnedHandle port = NewPort();
    EXPECT_TRUE(Text("CreateIoCompletionPort failed with ", GetLastError()), port.Valid());
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    struct Variant {
        const char* name;
        DWORD ms;
        bool byRoutine;  // a ReadFileEx's routine, else a QueueUserAPC
        const char* ran;
    };
    const Variant variants[] = {
        {"an APC, no time-out", INFINITE, false, "a"},
        {"an APC, a time-out", 4 * kTimeoutMs, false, "a"},
        {"a read's routine, no time-out", INFINITE, true, "(0,3)"},
    };
    for (const Variant& v : variants) {
        scoped.log.text.clear();
        std::atomic<bool> waiting{false};
        std::atomic<DWORD> waiterId{0};
        ExResult seen;
        DWORD readStarted = 0;
        char buffer[16];
        OVERLAPPED ov = {};
        HelperThread waiter([&]() -> DWORD {
            waiterId = GetCurrentThreadId();
            if (v.byRoutine && !ReadFileEx(pair.server.Get(), buffer, sizeof buffer, &ov, LogRoutine)) {
                readStarted = GetLastError();
                return 0;  // nothing would end the wait
            }
            waiting = true;
            seen = DequeueEx(port.Get(), v.ms, TRUE);
            return 0;
        });
        EXPECT_TRUE("CreateThread failed", waiter.Started());
        WaitUntil([&] { return waiting.load(); });
        Sleep(100);  // most likely asleep in the call; if not, it finds the APC queued
        if (v.byRoutine) {
            AsyncIo write;
            DWORD error = 0;
            DWORD bytes = 0;
            RETURN_IF_FAILED(write.Outcome(write.StartWrite(pair.client.Get(), Bytes{'a', 'b', 'c'}), error, bytes));
            EXPECT_EQ("the write that completes the waiter's read", 0, error);
        } else {
            EXPECT_TRUE(Text("QueueUserAPC failed with ", GetLastError()),
                        QueueUserAPC(LogApc, waiter.Handle(), 'a'));
        }
        EXPECT_TRUE(Text("the call did not end after ", v.name), waiter.Join());
        EXPECT_EQ(Text("ReadFileEx's error in ", v.name), 0, readStarted);
        RETURN_IF_FAILED(ExpectAlerted(Text("the call ended by ", v.name), seen));
        EXPECT_TRUE(Text("what ran after ", v.name, ": \"", scoped.log.text, "\""), scoped.log.text == v.ran);
        EXPECT_EQ("the thread it ran on", waiterId.load(), scoped.log.thread);
        EXPECT_TRUE(Text("PostQueuedCompletionStatus failed with ", GetLastError()),
                    PostQueuedCompletionStatus(port.Get(), 5, 7, nullptr));
        const ExResult later = DequeueEx(port.Get(), 0, FALSE);
        EXPECT_TRUE(Text("the packet posted after ", v.name, " was not in the port (error ", later.error, ")"),
                    later.ok && later.removed == 1);
        EXPECT_EQ("its key", 7, later.entries[0].lpCompletionKey);
    }
    return "";
}

// A packet waiting when the call begins is taken, and the APC stays queued
// for the next alertable wait.
CaseResult PacketBeforeApc() {
    ScopedCallLog scoped;
    OwnedHandle port = NewPort();
    EXPECT_TRUE(Text("CreateIoCompletionPort failed with ", GetLastError()), port.Valid());
    const DWORD timeouts[] = {0, kTimeoutMs};
    for (DWORD ms : timeouts) {
        scoped.log.text.clear();
        EXPECT_TRUE(Text("PostQueuedCompletionStatus failed with ", GetLastError()),
                    PostQueuedCompletionStatus(port.Get(), 3, 11, nullptr));
        EXPECT_TRUE(Text("QueueUserAPC failed with ", GetLastError()),
                    QueueUserAPC(LogApc, GetCurrentThread(), 'a'));
        const ExResult r = DequeueEx(port.Get(), ms, TRUE);
        const std::string what = Text("an alertable GetQueuedCompletionStatusEx of ", ms, " ms");
        EXPECT_TRUE(Text(what, " with a packet and an APC failed with ", r.error), r.ok);
        EXPECT_EQ(Text(what, "'s entries removed"), 1, r.removed);
        EXPECT_EQ("the entry's key", 11, r.entries[0].lpCompletionKey);
        EXPECT_EQ("the entry's byte count", 3, r.entries[0].dwNumberOfBytesTransferred);
        EXPECT_TRUE(Text("the APC ran in ", what, ", which took a packet"), scoped.log.text.empty());
        RETURN_IF_FAILED(ExpectAlerted(Text("the next ", what), DequeueEx(port.Get(), ms, TRUE)));
        EXPECT_TRUE(Text("what ran in the next call: \"", scoped.log.text, "\""), scoped.log.text == "a");
    }
    return "";
}

// Without fAlertable the call neither runs an APC nor ends for one.
CaseResult NotAlertableLeavesApcQueued() {
    ScopedCallLog scoped;
    OwnedHandle port = NewPort();
    EXPECT_TRUE(Text("CreateIoCompletionPort failed with ", GetLastError()), port.Valid());
    EXPECT_TRUE(Text("QueueUserAPC failed with ", GetLastError()), QueueUserAPC(LogApc, GetCurrentThread(), 'a'));
    const ExResult empty = DequeueEx(port.Get(), 50, FALSE);
    EXPECT_TRUE("GetQueuedCompletionStatusEx on an empty port succeeded", !empty.ok);
    EXPECT_EQ("its last error", WAIT_TIMEOUT, empty.error);
    EXPECT_TRUE(Text("PostQueuedCompletionStatus failed with ", GetLastError()),
                PostQueuedCompletionStatus(port.Get(), 0, 4, nullptr));
    const ExResult one = DequeueEx(port.Get(), 0, FALSE);
    EXPECT_TRUE(Text("GetQueuedCompletionStatusEx with a packet failed with ", one.error), one.ok && one.removed == 1);
    EXPECT_TRUE(Text("an APC ran in a call without fAlertable: \"", scoped.log.text, "\""),
                scoped.log.text.empty());
    // Another thread's APC does not end it either: it waits for the packet.
    std::atomic<bool> waiting{false};
    ExResult seen;
    HelperThread waiter([&]() -> DWORD {
        waiting = true;
        seen = DequeueEx(port.Get(), 4 * kTimeoutMs, FALSE);
        return 0;
    });
    EXPECT_TRUE("CreateThread failed", waiter.Started());
    WaitUntil([&] { return waiting.load(); });
    Sleep(100);
    EXPECT_TRUE(Text("QueueUserAPC failed with ", GetLastError()), QueueUserAPC(LogApc, waiter.Handle(), 'b'));
    Sleep(100);
    PostQueuedCompletionStatus(port.Get(), 0, 6, nullptr);
    EXPECT_TRUE("the waiting thread did not end", waiter.Join());
    EXPECT_TRUE(Text("the waiting thread got no packet (error ", seen.error, ")"), seen.ok && seen.removed == 1);
    EXPECT_EQ("the key it got", 6, seen.entries[0].lpCompletionKey);
    EXPECT_EQ("SleepEx with the APC still queued", WAIT_IO_COMPLETION, SleepEx(0, TRUE));
    EXPECT_TRUE(Text("what ran: \"", scoped.log.text, "\""), scoped.log.text == "a");
    return "";
}

// A call that fails removed nothing and says so, whether its time ran out or
// an APC ended it.
CaseResult FailureRemovesNoEntries() {
    ScopedCallLog scoped;
    OwnedHandle port = NewPort();
    EXPECT_TRUE(Text("CreateIoCompletionPort failed with ", GetLastError()), port.Valid());
    struct Variant {
        const char* name;
        DWORD ms;
        bool apc;
        DWORD error;
    };
    const Variant variants[] = {
        {"a look at an empty port", 0, false, WAIT_TIMEOUT},
        {"a wait of 30 ms on an empty port", 30, false, WAIT_TIMEOUT},
        {"an alertable wait that an APC ends", kTimeoutMs, true, WAIT_IO_COMPLETION},
    };
    for (const Variant& v : variants) {
        if (v.apc) {
            QueueUserAPC(LogApc, GetCurrentThread(), 'a');
        }
        const ExResult r = DequeueEx(port.Get(), v.ms, TRUE);
        EXPECT_TRUE(Text(v.name, " succeeded"), !r.ok);
        EXPECT_EQ(Text(v.name, ": the last error"), v.error, r.error);
        EXPECT_EQ(Text(v.name, ": the entries removed"), 0, r.removed);
    }
    return "";
}

}  // namespace

std::vector<Case> PortAlertCases() {
    return {
        {"iocp.alertable_runs_queued_apcs", AlertableRunsQueuedApcs},
        {"iocp.alertable_ended_while_asleep", AlertableEndedWhileAsleep},
        {"iocp.alertable_packet_before_apc", PacketBeforeApc},
        {"iocp.not_alertable_leaves_apc_queued", NotAlertableLeavesApcQueued},
        {"iocp.ex_failure_removes_no_entries", FailureRemovesNoEntries,
         "GetQueuedCompletionStatusEx: ulNumEntriesRemoved receives the number of entries actually removed"},
    };
}

}  // namespace conformance
