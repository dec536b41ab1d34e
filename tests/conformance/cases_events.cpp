// ResetEvent and PulseEvent: a pulse releases what waits at that moment (all
// waiters of a manual-reset event, one of an auto-reset one) and leaves the
// event unsignalled either way; neither call takes a handle that is no event.
#include "conformance.h"
#include "pipe_support.h"

#include <atomic>
#include <memory>

namespace conformance {
namespace {

CaseResult ResetEventUnsignals() {
    for (bool manual : {true, false}) {
        OwnedHandle event = NewEvent(manual, true);
        EXPECT_TRUE(Text("CreateEventW failed with ", GetLastError()), event.Valid());
        EXPECT_TRUE(Text("ResetEvent failed with ", GetLastError()), ResetEvent(event.Get()));
        EXPECT_EQ(Text(manual ? "a manual" : "an auto", "-reset event after ResetEvent"), WAIT_TIMEOUT,
                  WaitForSingleObject(event.Get(), 0));
        EXPECT_TRUE(Text("a second ResetEvent failed with ", GetLastError()), ResetEvent(event.Get()));
    }
    return "";
}

// Waiters on one event: how many a pulse releases, and the event after it.
CaseResult PulseReleasesWhatWaits() {
    const int kWaiters = 3;
    for (bool manual : {true, false}) {
        OwnedHandle event = NewEvent(manual, false);
        EXPECT_TRUE(Text("CreateEventW failed with ", GetLastError()), event.Valid());
        std::atomic<int> waiting{0};
        std::atomic<int> released{0};
        std::vector<std::unique_ptr<HelperThread>> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.push_back(std::make_unique<HelperThread>([&]() -> DWORD {
                ++waiting;
                const DWORD result = WaitForSingleObject(event.Get(), 1000);
                if (result == WAIT_OBJECT_0) {
                    ++released;
                }
                return result;
            }));
            EXPECT_TRUE("CreateThread failed", waiters.back()->Started());
        }
        WaitUntil([&] { return waiting.load() == kWaiters; });
        Sleep(250);  // a waiter that came later would miss the pulse: give them time
        EXPECT_TRUE(Text("PulseEvent failed with ", GetLastError()), PulseEvent(event.Get()));
        EXPECT_EQ("the event right after PulseEvent", WAIT_TIMEOUT, WaitForSingleObject(event.Get(), 0));
        for (auto& waiter : waiters) {
            EXPECT_TRUE("a waiter did not end", waiter->Join());
        }
        EXPECT_EQ(Text("waiters a pulse of ", manual ? "a manual" : "an auto", "-reset event released"),
                  manual ? kWaiters : 1, released.load());
    }
    return "";
}

// Without a waiter a pulse only resets: it leaves no signal behind, and it
// takes one that was there.
CaseResult PulseWithoutWaiterLeavesNothing() {
    for (bool manual : {true, false}) {
        for (bool signalled : {false, true}) {
            OwnedHandle event = NewEvent(manual, signalled);
            EXPECT_TRUE(Text("CreateEventW failed with ", GetLastError()), event.Valid());
            EXPECT_TRUE(Text("PulseEvent failed with ", GetLastError()), PulseEvent(event.Get()));
            EXPECT_EQ(Text("a ", signalled ? "signalled " : "", manual ? "manual" : "auto",
                           "-reset event after a pulse that nobody waited for"),
                      WAIT_TIMEOUT, WaitForSingleObject(event.Get(), 0));
        }
    }
    return "";
}

// The waits' array as the pool has it: a pulse of one event releases a wait
// on several objects too.
CaseResult PulseReleasesAnyWait() {
    OwnedHandle first = NewEvent(false, false);
    OwnedHandle pulsed = NewEvent(false, false);
    EXPECT_TRUE(Text("CreateEventW failed with ", GetLastError()), first.Valid() && pulsed.Valid());
    HANDLE both[2] = {first.Get(), pulsed.Get()};
    std::atomic<bool> waiting{false};
    HelperThread waiter([&]() -> DWORD {
        waiting = true;
        return WaitForMultipleObjects(2, both, FALSE, 2 * kTimeoutMs);
    });
    EXPECT_TRUE("CreateThread failed", waiter.Started());
    WaitUntil([&] { return waiting.load(); });
    Sleep(250);
    EXPECT_TRUE(Text("PulseEvent failed with ", GetLastError()), PulseEvent(pulsed.Get()));
    EXPECT_TRUE("the waiter did not end after the pulse", waiter.Join());
    EXPECT_EQ("its WaitForMultipleObjects result", WAIT_OBJECT_0 + 1, waiter.ExitCode());
    return "";
}

// A null handle, a thread's and a pipe's are no events.
CaseResult ResetAndPulseRefuseOthers() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair));
    HelperThread ended([]() -> DWORD { return 0; });
    EXPECT_TRUE("the helper thread did not end", ended.Join());
    struct Variant {
        const char* name;
        HANDLE handle;
    };
    const Variant variants[] = {{"a null handle", nullptr}, {"a thread", ended.Handle()},
                                {"a pipe", pair.client.Get()}};
    for (const Variant& variant : variants) {
        SetLastError(0);
        EXPECT_EQ(Text("ResetEvent on ", variant.name), FALSE, ResetEvent(variant.handle));
        EXPECT_EQ("its last error", ERROR_INVALID_HANDLE, GetLastError());
        SetLastError(0);
        EXPECT_EQ(Text("PulseEvent on ", variant.name), FALSE, PulseEvent(variant.handle));
        EXPECT_EQ("its last error", ERROR_INVALID_HANDLE, GetLastError());
    }
    return "";
}

}  // namespace

std::vector<Case> EventCases() {
    return {
        {"event.reset_unsignals", ResetEventUnsignals},
        {"event.pulse_releases_what_waits", PulseReleasesWhatWaits},
        {"event.pulse_without_waiter_leaves_nothing", PulseWithoutWaiterLeavesNothing},
        {"event.pulse_releases_any_wait", PulseReleasesAnyWait},
        {"event.reset_and_pulse_refuse_others", ResetAndPulseRefuseOthers},
    };
}

}  // namespace conformance
