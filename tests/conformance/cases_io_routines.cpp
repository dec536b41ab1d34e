// ReadFileEx and WriteFileEx, whose completion routine is queued to the
// issuing thread and runs there only inside an alertable wait, in order with
// its APCs; and GetOverlappedResultEx's time-out and alertable wait.
#include "call_log.h"
#include "conformance.h"
#include "pipe_support.h"

#include <string>

namespace conformance {
namespace {

// Whether an operation has ended, asked as a program on any platform may
// ask while another thread completes it.
bool Completed(HANDLE file, OVERLAPPED* ov) {
    DWORD bytes = 0;
    return GetOverlappedResult(file, ov, &bytes, FALSE) || GetLastError() != ERROR_IO_INCOMPLETE;
}

// Writes a message with its own OVERLAPPED and waits for it to complete.
std::string WriteMessage(HANDLE pipe, const std::string& text) {
    AsyncIo write;
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(write.Outcome(write.StartWrite(pipe, Bytes(text.begin(), text.end())), error, bytes));
    EXPECT_EQ("the write's result", 0, error);
    return "";
}

// A pending ReadFileEx: TRUE with the last error untouched, its routine not
// run until the thread waits alertably, the record complete before that, and
// the OVERLAPPED's event left alone throughout.
CaseResult ReadFileExRoutineRunsInAlertableWait() {
    ScopedCallLog routines;
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    OwnedHandle event = NewEvent(true, false);
    OVERLAPPED ov = {};
    ov.hEvent = event.Get();  // the program's own: ReadFileEx ignores it
    char buffer[64];
    SetLastError(1234);
    EXPECT_EQ("ReadFileEx with nothing to read yet", TRUE, ReadFileEx(pair.client.Get(), buffer, sizeof buffer, &ov, LogRoutine));
    EXPECT_EQ("its last error", 1234, GetLastError());
    EXPECT_TRUE("the record is not pending", !Completed(pair.client.Get(), &ov));
    RETURN_IF_FAILED(WriteMessage(pair.server.Get(), "hello"));
    EXPECT_TRUE("the read did not complete", WaitUntil([&] { return Completed(pair.client.Get(), &ov); }));
    DWORD bytes = 0;
    EXPECT_TRUE(Text("GetOverlappedResult failed with ", GetLastError()), GetOverlappedResult(pair.client.Get(), &ov, &bytes, FALSE));
    EXPECT_EQ("the bytes read", 5, bytes);
    HelperThread other([]() -> DWORD { return SleepEx(50, TRUE); });
    EXPECT_TRUE("the other thread did not end", other.Join());
    EXPECT_EQ("another thread's SleepEx", 0, other.ExitCode());
    Sleep(10);
    EXPECT_TRUE(Text("the routine ran outside this thread's alertable wait: ", routines.log.text), routines.log.text.empty());
    EXPECT_EQ("SleepEx with the routine queued", WAIT_IO_COMPLETION, SleepEx(0, TRUE));
    EXPECT_TRUE(Text("the routine's report: ", routines.log.text), routines.Take() == "(0,5)");
    EXPECT_EQ("the thread the routine ran on", GetCurrentThreadId(), routines.log.thread);
    EXPECT_TRUE("the routine was given another OVERLAPPED", routines.log.overlapped == &ov);
    EXPECT_EQ("the program's event in the OVERLAPPED", WAIT_TIMEOUT, WaitForSingleObject(event.Get(), 0));
    return "";
}

// Completions at once are queued too, in order with the APCs around them; a
// message longer than the buffer makes ReadFileEx return FALSE with
// ERROR_MORE_DATA, and its routine still runs with that code.
CaseResult RoutinesAtOnceInOrder() {
    ScopedCallLog routines;
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    RETURN_IF_FAILED(WriteMessage(pair.server.Get(), "hello"));
    RETURN_IF_FAILED(WriteMessage(pair.server.Get(), "0123456789"));
    RETURN_IF_FAILED(WaitForData(pair.client.Get()));
    OVERLAPPED first = {};
    OVERLAPPED second = {};
    OVERLAPPED third = {};
    char buffer[64];
    QueueUserAPC(LogApc, GetCurrentThread(), 'a');
    SetLastError(1234);
    EXPECT_EQ("ReadFileEx of a message at hand", TRUE, ReadFileEx(pair.client.Get(), buffer, sizeof buffer, &first, LogRoutine));
    EXPECT_EQ("its last error", 1234, GetLastError());
    QueueUserAPC(LogApc, GetCurrentThread(), 'b');
    RETURN_IF_FAILED(WaitForData(pair.client.Get()));
    SetLastError(0);
    EXPECT_EQ("ReadFileEx of 4 bytes of a 10-byte message", FALSE, ReadFileEx(pair.client.Get(), buffer, 4, &second, LogRoutine));
    EXPECT_EQ("its last error", ERROR_MORE_DATA, GetLastError());
    EXPECT_EQ("WriteFileEx", TRUE, WriteFileEx(pair.client.Get(), "abc", 3, &third, LogRoutine));
    QueueUserAPC(LogApc, GetCurrentThread(), 'c');
    EXPECT_TRUE("nothing ran before the alertable wait", routines.log.text.empty());
    EXPECT_EQ("SleepEx", WAIT_IO_COMPLETION, SleepEx(0, TRUE));
    EXPECT_TRUE(Text("what ran, in order: ", routines.log.text), routines.Take() == "a(0,5)b(234,4)(0,3)c");
    return "";
}

// A cancelled routine's operation reports ERROR_OPERATION_ABORTED; one that
// fails at once returns FALSE and queues nothing.
CaseResult RoutineOfCancelAndOfFailure() {
    ScopedCallLog routines;
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    OVERLAPPED ov = {};
    char buffer[64];
    EXPECT_EQ("ReadFileEx", TRUE, ReadFileEx(pair.client.Get(), buffer, sizeof buffer, &ov, LogRoutine));
    EXPECT_TRUE(Text("CancelIo failed with ", GetLastError()), CancelIo(pair.client.Get()));
    EXPECT_EQ("SleepEx after CancelIo", WAIT_IO_COMPLETION, SleepEx(kTimeoutMs, TRUE));
    EXPECT_TRUE(Text("the cancelled read's routine: ", routines.log.text),
                routines.Take() == Text("(", ERROR_OPERATION_ABORTED, ",0)"));
    pair.server.Close();
    EXPECT_TRUE("the client end never saw the server's close", WaitUntil([&] {
        DWORD available = 0;
        return !PeekNamedPipe(pair.client.Get(), nullptr, 0, nullptr, &available, nullptr) &&
               GetLastError() == ERROR_BROKEN_PIPE;
    }));
    OVERLAPPED broken = {};
    SetLastError(0);
    EXPECT_EQ("ReadFileEx on a broken pipe", FALSE, ReadFileEx(pair.client.Get(), buffer, sizeof buffer, &broken, LogRoutine));
    EXPECT_EQ("its last error", ERROR_BROKEN_PIPE, GetLastError());
    SetLastError(0);
    EXPECT_EQ("WriteFileEx on a broken pipe", FALSE, WriteFileEx(pair.client.Get(), "x", 1, &broken, LogRoutine));
    EXPECT_EQ("its last error", ERROR_NO_DATA, GetLastError());
    EXPECT_EQ("SleepEx after the failures", 0, SleepEx(0, TRUE));
    EXPECT_TRUE(Text("routines of failed calls ran: ", routines.log.text), routines.log.text.empty());
    return "";
}

// GetOverlappedResultEx on a pending read: no time, a time-out, an alertable
// wait that an APC ends; on a complete one it returns at once, a queued APC
// left queued.
CaseResult OverlappedResultExWaits() {
    ScopedCallLog routines;
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    AsyncIo read;
    EXPECT_EQ("the read's start", ERROR_IO_PENDING, read.StartRead(pair.client.Get(), 64));
    DWORD bytes = 0;
    struct Variant {
        const char* name;
        DWORD milliseconds;
        BOOL alertable;
        bool apc;
        DWORD error;
    };
    const Variant variants[] = {
        {"no time", 0, FALSE, false, ERROR_IO_INCOMPLETE},
        {"no time, alertable, an APC queued", 0, TRUE, true, ERROR_IO_INCOMPLETE},
        {"50 ms", 50, FALSE, false, WAIT_TIMEOUT},
        {"50 ms, alertable", 50, TRUE, false, WAIT_TIMEOUT},
        {"50 ms, an APC queued", 50, FALSE, true, WAIT_TIMEOUT},
        {"50 ms, alertable, an APC queued", 50, TRUE, true, WAIT_IO_COMPLETION},
    };
    for (const Variant& variant : variants) {
        if (variant.apc) {
            QueueUserAPC(LogApc, GetCurrentThread(), 'a');
        }
        SetLastError(0);
        EXPECT_EQ(Text("GetOverlappedResultEx, ", variant.name), FALSE,
                  GetOverlappedResultEx(pair.client.Get(), read.Overlapped(), &bytes, variant.milliseconds, variant.alertable));
        EXPECT_EQ("its last error", variant.error, GetLastError());
        const bool ran = routines.Take() == "a";
        EXPECT_EQ(Text("whether the APC ran in GetOverlappedResultEx, ", variant.name), variant.error == WAIT_IO_COMPLETION, ran);
        SleepEx(0, TRUE);
        routines.Take();
    }
    RETURN_IF_FAILED(WriteMessage(pair.server.Get(), "hello"));
    EXPECT_TRUE("the read did not complete", IsSignalled(read.Event(), kTimeoutMs));
    QueueUserAPC(LogApc, GetCurrentThread(), 'a');
    EXPECT_TRUE(Text("GetOverlappedResultEx on the complete read failed with ", GetLastError()),
                GetOverlappedResultEx(pair.client.Get(), read.Overlapped(), &bytes, INFINITE, TRUE));
    EXPECT_EQ("the bytes it reports", 5, bytes);
    EXPECT_TRUE(Text("an APC ran: ", routines.log.text), routines.log.text.empty());
    return "";
}

}  // namespace

std::vector<Case> IoRoutineCases() {
    return {
        {"routine.read_runs_in_alertable_wait", ReadFileExRoutineRunsInAlertableWait},
        {"routine.at_once_in_order", RoutinesAtOnceInOrder},
        {"routine.of_cancel_and_of_failure", RoutineOfCancelAndOfFailure},
        {"routine.overlapped_result_ex_waits", OverlappedResultExWaits},
    };
}

}  // namespace conformance
