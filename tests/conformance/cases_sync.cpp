// Event and wait cases: auto- and manual-reset release, the lowest signalled
// index, wait-all taking all or none, time-outs, and bad arguments.
#include "conformance.h"
#include "pipe_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>

namespace conformance {
namespace {

// The two release cases both block this many threads on one event. The auto-reset case also calls
// SetEvent this many times, so every waiter gets one signal and none is left over.
const int kWaiters = 4;

// Each waiter adds one to the shared counter when its wait succeeds, so after SetEvent number n
// the counter must be exactly n. The waiters are declared after the event and the counter they
// refer to, and so are destroyed before them on every way out.
CaseResult AutoResetReleasesOnePerSet() {
    OwnedHandle event = NewEvent(false, false);
    EXPECT_TRUE(Text("CreateEventW failed with ", GetLastError()), event.Valid());
    std::atomic<int> released{0};
    std::vector<std::unique_ptr<HelperThread>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::make_unique<HelperThread>([&]() -> DWORD {
            // The waiter released last also sits through the start-up sleep and all the earlier
            // rounds, so its limit is well above kTimeoutMs.
            const DWORD result = WaitForSingleObject(event.Get(), 4 * kTimeoutMs);
            if (result == WAIT_OBJECT_0) {
                ++released;
            }
            return result;
        }));
        EXPECT_TRUE("CreateThread failed", waiters.back()->Started());
    }
    Sleep(100);  // most likely all four wait now; a late one finds the signal and takes it
    EXPECT_EQ("threads released before any SetEvent", 0, released.load());
    // An event holds a state and not a count: two SetEvent calls with no release between them
    // would merge into one signal and strand a waiter. So each round waits for its release before
    // the next round sets the event again.
    for (int set = 1; set <= kWaiters; ++set) {
        EXPECT_TRUE(Text("SetEvent failed with ", GetLastError()), SetEvent(event.Get()));
        // This ends at `set` releases or more, so it does not hide a double release. If SetEvent
        // number 2 let two threads go, the counter would be 3 and the exact comparison below would
        // fail.
        WaitUntil([&] { return released.load() >= set; });
        Sleep(50);  // room for a wrong second release to show
        EXPECT_EQ(Text("threads released after SetEvent number ", set), set, released.load());
    }
    for (auto& waiter : waiters) {
        EXPECT_TRUE("a released waiter did not end", waiter->Join());
        EXPECT_EQ("a waiter's WaitForSingleObject result", WAIT_OBJECT_0, waiter->ExitCode());
    }
    // A time-out of 0 only polls. Four signals went to four waiters, so nothing may be left for a
    // fifth wait.
    EXPECT_EQ("the auto-reset event after its last release", WAIT_TIMEOUT,
              WaitForSingleObject(event.Get(), 0));
    return "";
}

// One SetEvent must let all four waiters go, which is shown by joining every one of them and not
// by a counter.
CaseResult ManualResetReleasesAllAndStays() {
    OwnedHandle event = NewEvent(true, false);
    EXPECT_TRUE(Text("CreateEventW failed with ", GetLastError()), event.Valid());
    std::vector<std::unique_ptr<HelperThread>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::make_unique<HelperThread>(
            [&]() -> DWORD { return WaitForSingleObject(event.Get(), 2 * kTimeoutMs); }));
        EXPECT_TRUE("CreateThread failed", waiters.back()->Started());
    }
    // Gives the waiters time to block. One that comes late still passes, because the signal stays.
    Sleep(100);
    EXPECT_TRUE(Text("SetEvent failed with ", GetLastError()), SetEvent(event.Get()));
    for (auto& waiter : waiters) {
        EXPECT_TRUE("a waiter did not end after SetEvent", waiter->Join());
        EXPECT_EQ("a waiter's WaitForSingleObject result", WAIT_OBJECT_0, waiter->ExitCode());
    }
    // Polls twice, because one success would prove little: an event that reset itself on a wait
    // could pass the first poll, but not the second.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ("the manual-reset event after releasing its waiters", WAIT_OBJECT_0,
                  WaitForSingleObject(event.Get(), 0));
    }
    return "";
}

// Every order of signalling every non-empty subset of four auto-reset events:
// an any-mode wait reports the lowest signalled index, takes only that one,
// and leaves the others signalled.
CaseResult AnyModeReportsLowestIndex() {
    // Bit i of `subset` stands for event i, and counting from 1 leaves out the empty subset.
    // Subset 10, binary 1010, gives the order {1, 3}. The 15 subsets have 4 + 12 + 24 + 24 = 64
    // orders in all.
    const int n = 4;
    for (unsigned subset = 1; subset < (1u << n); ++subset) {
        std::vector<int> order;
        for (int i = 0; i < n; ++i) {
            if (subset & (1u << i)) {
                order.push_back(i);
            }
        }
        // The order is still ascending here, so its front is the lowest index; it must be read
        // before the loop permutes the vector. The ascending start is also what lets
        // next_permutation reach every order before it returns false.
        const int lowest = order.front();
        do {
            // Each order gets new events, so no signal left by one round can reach the next.
            std::vector<OwnedHandle> events;
            std::vector<HANDLE> handles;
            for (int i = 0; i < n; ++i) {
                events.push_back(NewEvent(false, false));
                handles.push_back(events.back().Get());
                EXPECT_TRUE(Text("CreateEventW failed with ", GetLastError()), events.back().Valid());
            }
            for (int i : order) {
                SetEvent(handles[i]);
            }
            std::string signalOrder;
            for (int i : order) {
                signalOrder += std::to_string(i);
            }
            // The signals are all there before the wait begins, so a time-out of 0 is enough. With
            // events 3 and then 1 set, the text is "31" and the result must be WAIT_OBJECT_0 + 1,
            // although 3 was signalled first.
            EXPECT_EQ(Text("WaitForMultipleObjects(any) with events ", signalOrder, " set in that order"),
                      WAIT_OBJECT_0 + lowest, WaitForMultipleObjects(n, handles.data(), FALSE, 0));
            // Polls each signalled event once, as a poll that succeeds takes the signal. For the
            // order "31", event 1 must time out and event 3 must still be set.
            for (int i : order) {
                EXPECT_EQ(Text("event ", i, " after the wait (signalled in order ", signalOrder, ")"),
                          i == lowest ? WAIT_TIMEOUT : WAIT_OBJECT_0, WaitForSingleObject(handles[i], 0));
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
    return "";
}

// No event is set when the wait starts, so here the signal has to wake a blocked thread and not
// just be found. The last of the three handles is used so that the index reported is not simply 0.
CaseResult AnyModeWakesForLaterSignal() {
    std::vector<OwnedHandle> events;
    std::vector<HANDLE> handles;
    for (int i = 0; i < 3; ++i) {
        events.push_back(NewEvent(false, false));
        handles.push_back(events.back().Get());
    }
    HelperThread waiter(
        [&] { return WaitForMultipleObjects(3, handles.data(), FALSE, 2 * kTimeoutMs); });
    EXPECT_TRUE("CreateThread failed", waiter.Started());
    // Lets the waiter block first. If it is late it finds the signal already there, and the
    // expected result is the same.
    Sleep(50);
    SetEvent(handles[2]);
    EXPECT_TRUE("the any-mode waiter did not wake", waiter.Join());
    EXPECT_EQ("the waiter's result", WAIT_OBJECT_0 + 2, waiter.ExitCode());
    // The waiter has ended, so a time-out here shows that its wait consumed the signal and did not
    // merely see it.
    EXPECT_EQ("event 2 after the wait took it", WAIT_TIMEOUT, WaitForSingleObject(handles[2], 0));
    return "";
}

// Wait-all takes all at once or nothing: an auto-reset event signalled while
// the others are not stays signalled for anyone else.
CaseResult AllModeTakesAllOrNone() {
    // Two rounds: first a wait-all that times out with one event set, then one that is blocked
    // while the events are set one after the other.
    OwnedHandle first = NewEvent(false, false);
    OwnedHandle second = NewEvent(false, false);
    HANDLE handles[2] = {first.Get(), second.Get()};

    SetEvent(handles[0]);
    EXPECT_EQ("WaitForMultipleObjects(all) with one of two set", WAIT_TIMEOUT,
              WaitForMultipleObjects(2, handles, TRUE, 100));
    // Besides showing that the signal survived, this poll takes it, so both events are unset again
    // when the second round starts.
    EXPECT_EQ("the set event after the wait-all timed out", WAIT_OBJECT_0,
              WaitForSingleObject(handles[0], 0));

    HelperThread waiter([&] { return WaitForMultipleObjects(2, handles, TRUE, 2 * kTimeoutMs); });
    EXPECT_TRUE("CreateThread failed", waiter.Started());
    Sleep(50);
    SetEvent(handles[0]);
    // Time for a wait-all that wrongly returned, or wrongly took the one signal, to show itself
    // before the checks.
    Sleep(100);
    // Join(0) only asks whether the thread has ended; it must still be waiting, as event 1 is not
    // set.
    EXPECT_TRUE("the wait-all returned with one of two set", !waiter.Join(0));
    // The waiter must not have taken it: take it here, then set it again.
    EXPECT_EQ("the set event while a wait-all waits for the other", WAIT_OBJECT_0,
              WaitForSingleObject(handles[0], 0));
    SetEvent(handles[0]);
    // Only this second signal makes the set complete, so the waiter can return from here on and
    // not before.
    SetEvent(handles[1]);
    EXPECT_TRUE("the wait-all did not return with both set", waiter.Join());
    EXPECT_EQ("the wait-all's result", WAIT_OBJECT_0, waiter.ExitCode());
    for (HANDLE handle : handles) {
        EXPECT_EQ("an auto-reset event after the wait-all took it", WAIT_TIMEOUT,
                  WaitForSingleObject(handle, 0));
    }
    return "";
}

// 64 handles are allowed and the index reaches 63; 65 are not, nor is none.
CaseResult HandleCountLimits() {
    // Manual-reset events keep their signal through a wait, so the checks below can build on one
    // another. There is one event more than the limit of 64, for the call that must be refused.
    std::vector<OwnedHandle> events;
    std::vector<HANDLE> handles;
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS + 1; ++i) {
        events.push_back(NewEvent(true, false));
        handles.push_back(events.back().Get());
        EXPECT_TRUE(Text("CreateEventW failed with ", GetLastError()), events.back().Valid());
    }
    // Only index 63 is set, so a result of WAIT_OBJECT_0 + 63 shows that the last allowed handle
    // is really looked at.
    SetEvent(handles[63]);
    EXPECT_EQ("WaitForMultipleObjects(any) on 64 handles, the last one set", WAIT_OBJECT_0 + 63,
              WaitForMultipleObjects(64, handles.data(), FALSE, 0));
    // Handle 63 is set already, and setting it again changes nothing. The 65th event, index 64,
    // stays unset.
    for (int i = 0; i < 64; ++i) {
        SetEvent(handles[i]);
    }
    EXPECT_EQ("WaitForMultipleObjects(all) on 64 set handles", WAIT_OBJECT_0,
              WaitForMultipleObjects(64, handles.data(), TRUE, 0));
    // Handles 0 to 63 are still set, so an any-mode wait that merely dropped the 65th would
    // succeed. Clearing the last error first keeps an old code from passing for the new one.
    for (BOOL waitAll : {FALSE, TRUE}) {
        SetLastError(0);
        EXPECT_EQ(Text("WaitForMultipleObjects(", waitAll ? "all" : "any", ") on 65 handles"),
                  WAIT_FAILED, WaitForMultipleObjects(65, handles.data(), waitAll, 0));
        EXPECT_EQ("its last error", ERROR_INVALID_PARAMETER, GetLastError());
    }
    // The array itself is good, so the count of 0 is the only thing wrong with this call.
    SetLastError(0);
    EXPECT_EQ("WaitForMultipleObjects on no handles", WAIT_FAILED,
              WaitForMultipleObjects(0, handles.data(), FALSE, 0));
    EXPECT_EQ("its last error", ERROR_INVALID_PARAMETER, GetLastError());
    return "";
}

// A time-out is reported as WAIT_TIMEOUT and never sooner than asked.
CaseResult TimeOutNotSooner() {
    // The first event is never set and the second starts out set. Every variant depends on
    // something that stays unsignalled for the whole wait.
    OwnedHandle first = NewEvent(false, false);
    OwnedHandle second = NewEvent(false, true);
    HANDLE handles[2] = {first.Get(), second.Get()};
    const DWORD asked = 200;
    struct Variant {
        const char* name;
        std::function<DWORD()> wait;
    };
    const Variant variants[] = {
        {"WaitForSingleObject", [&] { return WaitForSingleObject(handles[0], asked); }},
        {"WaitForMultipleObjects(any)", [&] { return WaitForMultipleObjects(1, handles, FALSE, asked); }},
        // The second event is set: a wait-all still waits for the first.
        {"WaitForMultipleObjects(all)", [&] { return WaitForMultipleObjects(2, handles, TRUE, asked); }},
        {"WaitForSingleObject on a thread", [&] {
             // The thread sleeps 400 ms against a wait of 200 ms, so its handle is still
             // unsignalled when the wait should end. `asked` is a constant known at compile time,
             // which is why this lambda can use it without a capture.
             HelperThread sleeper([] {
                 Sleep(2 * asked);
                 return DWORD(0);
             });
             return WaitForSingleObject(sleeper.Handle(), asked);
         }},
    };
    for (const Variant& variant : variants) {
        const auto start = std::chrono::steady_clock::now();
        const DWORD result = variant.wait();
        // The cast cuts off fractions, so a wait of 199.9 ms counts as 199 and fails. No upper
        // limit is checked, because a busy machine may wake the thread late.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        EXPECT_EQ(Text(variant.name, " with nothing to take"), WAIT_TIMEOUT, result);
        EXPECT_TRUE(Text(variant.name, " timed out after ", elapsed, " ms, asked for ", asked),
                    elapsed >= asked);
    }
    return "";
}

// Many short time-outs, each measured on the monotonic clock: a wait that
// sleeps in poll or epoll must round the time left up to whole
// milliseconds, or it ends up to one early. Two events (a wait on several
// objects) and a pending read's event (a wait that watches its socket).
CaseResult ShortTimeOutsNotSooner() {
    // Neither event is ever set, so each wait on them can only end by its time-out.
    OwnedHandle first = NewEvent(false, false);
    OwnedHandle second = NewEvent(false, false);
    HANDLE events[2] = {first.Get(), second.Get()};
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    AsyncIo read;
    // The read has to stay pending to the end of the case, so nothing is written to the pipe. Data
    // from the client would set the read's event and turn the time-outs into successes.
    EXPECT_EQ("ReadFile with nothing to read", ERROR_IO_PENDING, read.StartRead(pair.server.Get(), 256));
    struct Variant {
        const char* name;
        std::function<DWORD(DWORD)> wait;
    };
    const Variant variants[] = {
        {"WaitForMultipleObjects(any) on two events",
         [&](DWORD ms) { return WaitForMultipleObjects(2, events, FALSE, ms); }},
        {"WaitForSingleObject on a pending read's event",
         [&](DWORD ms) { return WaitForSingleObject(read.Event(), ms); }},
        {"WaitForSingleObject on an event", [&](DWORD ms) { return WaitForSingleObject(events[0], ms); }},
    };
    for (const Variant& variant : variants) {
        for (int round = 0; round < 40; ++round) {
            // The time asked for runs through 1 to 6 ms: round 0 asks for 1, round 5 for 6, and
            // round 6 for 1 again.
            const DWORD asked = 1 + round % 6;
            const auto start = std::chrono::steady_clock::now();
            const DWORD result = variant.wait(asked);
            // Microseconds let the failure text show how little a wait fell short. A wait of 3 ms
            // must last at least 3000 us.
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
            EXPECT_EQ(Text(variant.name, " with nothing to take"), WAIT_TIMEOUT, result);
            EXPECT_TRUE(Text(variant.name, " timed out after ", elapsed, " us, asked for ", asked, " ms"),
                        elapsed >= 1000 * static_cast<long long>(asked));
        }
    }
    return "";
}

// A closed or null handle fails with ERROR_INVALID_HANDLE. Windows and Wine
// agree, CloseHandle twice included (Windows raises an exception instead only
// under a debugger). Windows may hand a closed value out again, so nothing is
// created between the close and the checks.
CaseResult InvalidHandles() {
    // Stays open and unset throughout. It is the good handle that goes first in the two-handle
    // waits below.
    OwnedHandle valid = NewEvent(true, false);
    // Held as a plain HANDLE because the case closes it itself; an owner would close the same
    // value again later.
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(Text("CreateEventW failed with ", GetLastError()), valid.Valid() && closed != nullptr);
    EXPECT_TRUE(Text("the first CloseHandle failed with ", GetLastError()), CloseHandle(closed));

    SetLastError(0);
    EXPECT_EQ("the second CloseHandle of one handle", FALSE, CloseHandle(closed));
    EXPECT_EQ("its last error", ERROR_INVALID_HANDLE, GetLastError());

    struct Variant {
        const char* name;
        HANDLE handle;
    };
    const Variant variants[] = {{"a closed handle", closed}, {"a null handle", nullptr}};
    for (const Variant& variant : variants) {
        SetLastError(0);
        EXPECT_EQ(Text("WaitForSingleObject on ", variant.name), WAIT_FAILED,
                  WaitForSingleObject(variant.handle, 0));
        EXPECT_EQ("its last error", ERROR_INVALID_HANDLE, GetLastError());
        // The good handle comes first and is not set, so a wait that looked no further would give
        // WAIT_TIMEOUT. WAIT_FAILED shows that the second handle is checked too.
        HANDLE pair[2] = {valid.Get(), variant.handle};
        SetLastError(0);
        EXPECT_EQ(Text("WaitForMultipleObjects with ", variant.name, " second"), WAIT_FAILED,
                  WaitForMultipleObjects(2, pair, FALSE, 0));
        EXPECT_EQ("its last error", ERROR_INVALID_HANDLE, GetLastError());
        SetLastError(0);
        EXPECT_EQ(Text("SetEvent on ", variant.name), FALSE, SetEvent(variant.handle));
        EXPECT_EQ("its last error", ERROR_INVALID_HANDLE, GetLastError());
    }
    return "";
}

// The event is auto-reset, so a wait through one handle uses up the signal and the other handle
// can be seen to have lost it.
CaseResult DuplicatedEventOutlivesOriginal() {
    HANDLE original = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(Text("CreateEventW failed with ", GetLastError()), original != nullptr);
    HANDLE copy = nullptr;
    const BOOL duplicated = DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy,
                                            0, FALSE, DUPLICATE_SAME_ACCESS);
    // Taken before the owners are built, since any call in between might change the last error.
    const DWORD duplicateError = ErrorUnless(duplicated);
    OwnedHandle copyOwner(copy);
    OwnedHandle originalOwner(original);
    EXPECT_EQ("DuplicateHandle's result", 0, duplicateError);
    EXPECT_TRUE("the copy has the original's value", copy != original);

    // One object behind both: a signal through one is taken through the other.
    SetEvent(original);
    EXPECT_EQ("a wait through the copy after SetEvent on the original", WAIT_OBJECT_0,
              WaitForSingleObject(copy, 0));
    EXPECT_EQ("a wait through the original after the copy took the signal", WAIT_TIMEOUT,
              WaitForSingleObject(original, 0));

    // Closes only one of the two handles. The event lives until its last handle is closed, so the
    // copy must still set it and wait on it.
    originalOwner.Close();
    EXPECT_TRUE(Text("SetEvent through the copy failed with ", GetLastError()), SetEvent(copy));
    EXPECT_EQ("a wait through the copy after the original closed", WAIT_OBJECT_0,
              WaitForSingleObject(copy, 0));
    return "";
}

}  // namespace

// The one function here that can be called from outside; it pairs each case's name with its
// function. The part of a name before the dot groups the cases into events, waits and handles.
std::vector<Case> SyncCases() {
    return {
        {"event.auto_reset_releases_one_per_set", AutoResetReleasesOnePerSet},
        {"event.manual_reset_releases_all_and_stays", ManualResetReleasesAllAndStays},
        {"wait.any_reports_lowest_index", AnyModeReportsLowestIndex},
        {"wait.any_wakes_for_later_signal", AnyModeWakesForLaterSignal},
        {"wait.all_takes_all_or_none", AllModeTakesAllOrNone},
        {"wait.handle_count_limits", HandleCountLimits},
        {"wait.time_out_not_sooner_than_asked", TimeOutNotSooner},
        {"wait.short_time_outs_not_sooner_than_asked", ShortTimeOutsNotSooner},
        {"handle.invalid_or_closed", InvalidHandles},
        {"handle.duplicated_event_outlives_original", DuplicatedEventOutlivesOriginal},
    };
}

}  // namespace conformance
