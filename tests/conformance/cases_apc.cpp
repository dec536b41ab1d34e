// Asynchronous procedure calls: QueueUserAPC, SleepEx and the alertable
// waits. An APC runs only on its thread and only inside an alertable wait,
// which then runs every queued APC in order (those they queue included) and
// returns WAIT_IO_COMPLETION; an object signalled when the wait begins wins
// over a queued APC.
#include "call_log.h"
#include "conformance.h"

#include <atomic>
#include <string>

namespace conformance {
namespace {

// Logs itself, then queues 'z' behind itself.
void CALLBACK RequeueingApc(ULONG_PTR letter) {
    LogApc(letter);
    QueueUserAPC(LogApc, GetCurrentThread(), 'z');
}

CaseResult QueuedApcWaitsForAlertableWait() {
    ScopedCallLog scoped;
    EXPECT_TRUE(Text("QueueUserAPC failed with ", GetLastError()), QueueUserAPC(LogApc, GetCurrentThread(), 'a'));
    EXPECT_EQ("SleepEx(0, FALSE) with an APC queued", 0, SleepEx(0, FALSE));
    OwnedHandle event = NewEvent(true, true);
    EXPECT_EQ("a WaitForSingleObject on a signalled event", WAIT_OBJECT_0, WaitForSingleObject(event.Get(), 0));
    EXPECT_EQ("a WaitForSingleObjectEx without bAlertable", WAIT_OBJECT_0,
              WaitForSingleObjectEx(event.Get(), 0, FALSE));
    Sleep(0);
    EXPECT_EQ("APCs run outside an alertable wait", 0, scoped.log.text.size());
    EXPECT_EQ("SleepEx(0, TRUE) with an APC queued", WAIT_IO_COMPLETION, SleepEx(0, TRUE));
    EXPECT_TRUE(Text("the APCs that ran: \"", scoped.log.text, "\""), scoped.log.text == "a");
    EXPECT_EQ("the thread the APC ran on", GetCurrentThreadId(), scoped.log.thread);
    EXPECT_EQ("SleepEx(0, TRUE) with nothing queued", 0, SleepEx(0, TRUE));
    return "";
}

CaseResult AlertableWaitRunsAllInOrder() {
    ScopedCallLog scoped;
    for (char letter : std::string("abc")) {
        EXPECT_TRUE(Text("QueueUserAPC failed with ", GetLastError()),
                    QueueUserAPC(letter == 'b' ? RequeueingApc : LogApc, GetCurrentThread(), letter));
    }
    EXPECT_EQ("SleepEx with three APCs queued", WAIT_IO_COMPLETION, SleepEx(10, TRUE));
    // The one that b queued comes after c, in the same wait.
    EXPECT_TRUE(Text("the APCs that ran, in order: \"", scoped.log.text, "\""), scoped.log.text == "abcz");
    EXPECT_EQ("the next SleepEx", 0, SleepEx(0, TRUE));
    return "";
}

// Every alertable wait, with an object signalled or not and an APC queued.
CaseResult SignalledObjectWinsOverApc() {
    ScopedCallLog scoped;
    OwnedHandle first = NewEvent(false, false);
    OwnedHandle second = NewEvent(false, false);
    EXPECT_TRUE(Text("CreateEventW failed with ", GetLastError()), first.Valid() && second.Valid());
    HANDLE both[2] = {first.Get(), second.Get()};
    struct Variant {
        const char* name;
        bool signalSecond;
        DWORD expected;
        bool secondLeftSignalled;
        DWORD (*wait)(HANDLE* both);
    };
    const Variant variants[] = {
        {"WaitForSingleObjectEx on a signalled event", true, WAIT_OBJECT_0, false,
         [](HANDLE* h) { return WaitForSingleObjectEx(h[1], 0, TRUE); }},
        {"WaitForSingleObjectEx on an unsignalled event", false, WAIT_IO_COMPLETION, false,
         [](HANDLE* h) { return WaitForSingleObjectEx(h[1], 0, TRUE); }},
        {"WaitForMultipleObjectsEx, any, the second signalled", true, WAIT_OBJECT_0 + 1, false,
         [](HANDLE* h) { return WaitForMultipleObjectsEx(2, h, FALSE, 0, TRUE); }},
        {"WaitForMultipleObjectsEx, any, none signalled", false, WAIT_IO_COMPLETION, false,
         [](HANDLE* h) { return WaitForMultipleObjectsEx(2, h, FALSE, 0, TRUE); }},
        {"WaitForMultipleObjectsEx, all, one of two signalled", true, WAIT_IO_COMPLETION, true,
         [](HANDLE* h) { return WaitForMultipleObjectsEx(2, h, TRUE, 0, TRUE); }},
    };
    for (const Variant& variant : variants) {
        scoped.log.text.clear();
        ResetEvent(second.Get());
        if (variant.signalSecond) {
            SetEvent(second.Get());
        }
        QueueUserAPC(LogApc, GetCurrentThread(), 'a');
        EXPECT_EQ(Text(variant.name, " with an APC queued"), variant.expected, variant.wait(both));
        const bool ran = scoped.log.text == "a";
        EXPECT_EQ(Text("whether the APC ran in ", variant.name), variant.expected == WAIT_IO_COMPLETION, ran);
        EXPECT_EQ(Text("the second event after ", variant.name), variant.secondLeftSignalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT,
                  WaitForSingleObject(second.Get(), 0));
        SleepEx(0, TRUE);
    }
    return "";
}

// Another thread's APC ends each kind of alertable wait of this thread at
// once, and runs here.
CaseResult ApcFromAnotherThreadWakes() {
    ScopedCallLog scoped;
    OwnedHandle never = NewEvent(true, false);
    OwnedHandle alsoNever = NewEvent(false, false);
    EXPECT_TRUE(Text("CreateEventW failed with ", GetLastError()), never.Valid() && alsoNever.Valid());
    HANDLE both[2] = {never.Get(), alsoNever.Get()};
    struct Variant {
        const char* name;
        DWORD (*wait)(HANDLE* both);
    };
    const Variant variants[] = {
        {"SleepEx(INFINITE)", [](HANDLE*) { return SleepEx(INFINITE, TRUE); }},
        {"WaitForSingleObjectEx", [](HANDLE* h) { return WaitForSingleObjectEx(h[0], 4 * kTimeoutMs, TRUE); }},
        {"WaitForMultipleObjectsEx, any", [](HANDLE* h) { return WaitForMultipleObjectsEx(2, h, FALSE, INFINITE, TRUE); }},
        {"WaitForMultipleObjectsEx, all", [](HANDLE* h) { return WaitForMultipleObjectsEx(2, h, TRUE, INFINITE, TRUE); }},
    };
    for (const Variant& variant : variants) {
        scoped.log.text.clear();
        std::atomic<bool> waiting{false};
        std::atomic<DWORD> result{0};
        std::atomic<DWORD> waiterId{0};
        HelperThread waiter([&]() -> DWORD {
            waiterId = GetCurrentThreadId();
            waiting = true;
            result = variant.wait(both);
            return 0;
        });
        EXPECT_TRUE("CreateThread failed", waiter.Started());
        WaitUntil([&] { return waiting.load(); });
        Sleep(100);  // most likely asleep in the wait; if not, it finds the APC queued
        EXPECT_TRUE(Text("QueueUserAPC failed with ", GetLastError()), QueueUserAPC(LogApc, waiter.Handle(), 'a'));
        EXPECT_TRUE(Text(variant.name, " did not end after the APC"), waiter.Join());
        EXPECT_EQ(Text(variant.name, "'s result"), WAIT_IO_COMPLETION, result.load());
        EXPECT_TRUE(Text("the APCs that ran: \"", scoped.log.text, "\""), scoped.log.text == "a");
        EXPECT_EQ("the thread the APC ran on", waiterId.load(), scoped.log.thread);
    }
    return "";
}

// An APC queued to a thread that never waits alertably never runs; one
// queued to a thread that has ended is refused.
CaseResult ApcNeedsItsThread() {
    ScopedCallLog scoped;
    OwnedHandle go = NewEvent(true, false);
    std::atomic<bool> running{false};
    HelperThread busy([&]() -> DWORD {
        running = true;
        WaitForSingleObject(go.Get(), 4 * kTimeoutMs);
        return 0;
    });
    EXPECT_TRUE("CreateThread failed", busy.Started());
    // Not before: an APC queued to a thread that has not begun runs as it begins.
    WaitUntil([&] { return running.load(); });
    EXPECT_TRUE(Text("QueueUserAPC failed with ", GetLastError()), QueueUserAPC(LogApc, busy.Handle(), 'a'));
    EXPECT_EQ("this thread's SleepEx, the APC being another's", 0, SleepEx(50, TRUE));
    SetEvent(go.Get());
    EXPECT_TRUE("the helper thread did not end", busy.Join());
    EXPECT_TRUE(Text("an APC ran outside an alertable wait: \"", scoped.log.text, "\""), scoped.log.text.empty());
    SetLastError(0);
    EXPECT_EQ("QueueUserAPC to a thread that has ended", 0, QueueUserAPC(LogApc, busy.Handle(), 'b'));
    EXPECT_EQ("its last error", ERROR_GEN_FAILURE, GetLastError());
    OwnedHandle event = NewEvent(true, false);
    const HANDLE bad[] = {nullptr, event.Get()};
    for (HANDLE handle : bad) {
        SetLastError(0);
        EXPECT_EQ("QueueUserAPC to a handle that is no thread", 0, QueueUserAPC(LogApc, handle, 'c'));
        EXPECT_EQ("its last error", ERROR_INVALID_HANDLE, GetLastError());
    }
    return "";
}

// Without an APC, an alertable wait is the wait it would be.
CaseResult AlertableWaitWithoutApc() {
    OwnedHandle event = NewEvent(false, false);
    HANDLE pair[2] = {event.Get(), event.Get()};
    EXPECT_EQ("SleepEx(30, TRUE)", 0, SleepEx(30, TRUE));
    EXPECT_EQ("WaitForSingleObjectEx(30, TRUE) on an unsignalled event", WAIT_TIMEOUT,
              WaitForSingleObjectEx(event.Get(), 30, TRUE));
    EXPECT_EQ("WaitForMultipleObjectsEx(any, 30, TRUE) on unsignalled events", WAIT_TIMEOUT,
              WaitForMultipleObjectsEx(2, pair, FALSE, 30, TRUE));
    SetEvent(event.Get());
    EXPECT_EQ("WaitForSingleObjectEx(INFINITE, TRUE) on a signalled event", WAIT_OBJECT_0,
              WaitForSingleObjectEx(event.Get(), INFINITE, TRUE));
    SetLastError(0);
    EXPECT_EQ("WaitForMultipleObjectsEx with no handle", WAIT_FAILED, WaitForMultipleObjectsEx(0, pair, FALSE, 0, TRUE));
    EXPECT_EQ("its last error", ERROR_INVALID_PARAMETER, GetLastError());
    SetLastError(0);
    EXPECT_EQ("WaitForSingleObjectEx on a null handle", WAIT_FAILED, WaitForSingleObjectEx(nullptr, 0, TRUE));
    EXPECT_EQ("its last error", ERROR_INVALID_HANDLE, GetLastError());
    return "";
}

}  // namespace

std::vector<Case> ApcCases() {
    return {
        {"apc.queued_waits_for_alertable_wait", QueuedApcWaitsForAlertableWait},
        {"apc.alertable_wait_runs_all_in_order", AlertableWaitRunsAllInOrder},
        {"apc.signalled_object_wins_over_apc", SignalledObjectWinsOverApc},
        {"apc.from_another_thread_wakes", ApcFromAnotherThreadWakes},
        {"apc.needs_its_thread", ApcNeedsItsThread},
        {"apc.alertable_wait_without_apc", AlertableWaitWithoutApc},
    };
}

}  // namespace conformance
