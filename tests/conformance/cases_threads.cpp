// Thread, last-error and security cases: thread handles as waitable exit
// codes, thread ids, Sleep, the per-thread last error, RevertToSelf.
#include "conformance.h"

#include <chrono>
#include <initializer_list>

namespace conformance {
namespace {

// Checks what a thread leaves behind and what belongs to it alone: its handle and exit code, its
// id, its last error, and Sleep's lower bound. The cases steer their threads with manual-reset
// events, typically holding a thread at go while the creator looks at it. Results written by a
// thread are read only after a join or a done event, which orders the accesses without atomics. In
// this case the thread returns 42 if go arrived and 1 if its wait failed, so the exit code also
// tells how it ended.
CaseResult ThreadHandleKeepsExitCode() {
    OwnedHandle go = NewEvent(true, false);
    DWORD ownId = 0;
    HelperThread thread([&]() -> DWORD {
        ownId = GetCurrentThreadId();
        return WaitForSingleObject(go.Get(), 2 * kTimeoutMs) == WAIT_OBJECT_0 ? 42 : 1;
    });
    EXPECT_TRUE("CreateThread failed", thread.Started());
    EXPECT_EQ("WaitForSingleObject on a running thread", WAIT_TIMEOUT,
              WaitForSingleObject(thread.Handle(), 50));
    EXPECT_EQ("GetExitCodeThread of a running thread", STILL_ACTIVE, thread.ExitCode());
    SetEvent(go.Get());
    EXPECT_TRUE("the thread's handle was not signalled when it returned", thread.Join());
    EXPECT_EQ("GetExitCodeThread after it returned", 42, thread.ExitCode());
    EXPECT_EQ("a second wait on the ended thread", WAIT_OBJECT_0, WaitForSingleObject(thread.Handle(), 0));
    EXPECT_TRUE("the thread saw the creating thread's id", ownId != 0 && ownId != GetCurrentThreadId());
    return "";
}

// Carries the events and the result for a thread that no HelperThread joins. The handles are
// borrowed from the case; id is valid once done is set.
struct DetachedWork {
    HANDLE go;
    HANDLE done;
    DWORD id;
};

// Writes id before setting done, since the creator may free the struct as soon as it sees done. If
// go does not come in time, the thread leaves both untouched.
DWORD WINAPI DetachedThreadFunc(LPVOID parameter) {
    auto* work = static_cast<DetachedWork*>(parameter);
    if (WaitForSingleObject(work->go, kTimeoutMs) == WAIT_OBJECT_0) {
        work->id = GetCurrentThreadId();
        SetEvent(work->done);
    }
    return 0;
}

// Closing the handle does not stop the thread, and the id CreateThread
// reports is the one the thread sees.
CaseResult ClosingHandleLeavesThreadRunning() {
    OwnedHandle go = NewEvent(true, false);
    OwnedHandle done = NewEvent(true, false);
    // The thread touches work only before it sets done; unless done comes,
    // work stays allocated for a thread that may still run.
    auto* work = new DetachedWork{go.Get(), done.Get(), 0};
    DWORD createdId = 0;
    HANDLE thread = CreateThread(nullptr, 0, DetachedThreadFunc, work, 0, &createdId);
    EXPECT_TRUE(Text("CreateThread failed with ", GetLastError()), thread != nullptr);
    EXPECT_TRUE(Text("CloseHandle of the running thread failed with ", GetLastError()),
                CloseHandle(thread));
    // Set only after the handle is closed, so everything the thread does past its wait happens
    // without an open handle from CreateThread.
    SetEvent(go.Get());
    EXPECT_TRUE("the thread did not run on after its handle closed", IsSignalled(done.Get(), kTimeoutMs));
    // Copied out so that work can be freed before the comparison, which may return from the case.
    const DWORD seenId = work->id;
    delete work;
    EXPECT_EQ("GetCurrentThreadId in the thread, against CreateThread's id", createdId, seenId);
    return "";
}

// Checks a lower bound only, as a loaded machine may oversleep. The elapsed time is rounded down
// to whole milliseconds, so even 49.9 ms for Sleep(50) counts as 49 and fails.
CaseResult SleepNotShorter() {
    for (DWORD asked : {50u, 250u}) {
        const auto start = std::chrono::steady_clock::now();
        Sleep(asked);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        EXPECT_TRUE(Text("Sleep(", asked, ") returned after ", elapsed, " ms"), elapsed >= asked);
    }
    return "";
}

// Two threads set and read their last errors in turn, with ready and go fixing the order. Distinct
// values tell which thread a leaked one came from.
CaseResult LastErrorIsPerThread() {
    OwnedHandle ready = NewEvent(true, false);
    OwnedHandle go = NewEvent(true, false);
    // Starts as a value the check does not accept, so it passes only if the thread really stored
    // 0.
    DWORD initial = 0xFFFFFFFF;
    DWORD afterMainSet = 0;
    // Set before the thread exists: if a new thread inherited its creator's last error, initial
    // would be 1111.
    SetLastError(1111);
    HelperThread other([&]() -> DWORD {
        initial = GetLastError();
        SetLastError(2222);
        SetEvent(ready.Get());
        WaitForSingleObject(go.Get(), kTimeoutMs);
        afterMainSet = GetLastError();
        return 0;
    });
    EXPECT_TRUE("CreateThread failed", other.Started());
    EXPECT_TRUE("the other thread did not get ready", IsSignalled(ready.Get(), kTimeoutMs));
    EXPECT_EQ("this thread's last error after the other set its own", 1111, GetLastError());
    // Must come before go is set, so that the other thread reads its value after this one changed
    // its own.
    SetLastError(3333);
    SetEvent(go.Get());
    EXPECT_TRUE("the other thread did not end", other.Join());
    EXPECT_EQ("a new thread's first last error", 0, initial);
    EXPECT_EQ("the other thread's last error after this one set 3333", 2222, afterMainSet);
    // SetEvent and the waits above succeeded; they may leave 3333 or not, so
    // set it again before the last check.
    SetLastError(3333);
    EXPECT_EQ("this thread's last error", 3333, GetLastError());
    return "";
}

// The code must come back unchanged, from 0 up to all 32 bits set. The casts give the list one
// element type, as the error constants may be of another integer type.
CaseResult SetThenGetLastError() {
    for (DWORD code : {DWORD(0), DWORD(ERROR_MORE_DATA), DWORD(ERROR_PIPE_CONNECTED), DWORD(0xFFFFFFFF)}) {
        SetLastError(code);
        EXPECT_EQ("GetLastError after SetLastError", code, GetLastError());
    }
    return "";
}

// With no impersonation to undo, the call must still succeed, and again when repeated. The macro
// tests the call before it builds the text, so the printed error belongs to that call.
CaseResult RevertToSelfWithoutImpersonation() {
    EXPECT_TRUE(Text("RevertToSelf failed with ", GetLastError()), RevertToSelf());
    EXPECT_TRUE(Text("a second RevertToSelf failed with ", GetLastError()), RevertToSelf());
    return "";
}

}  // namespace

std::vector<Case> ThreadCases() {
    return {
        {"thread.handle_keeps_exit_code", ThreadHandleKeepsExitCode},
        {"thread.closing_handle_leaves_it_running", ClosingHandleLeavesThreadRunning},
        {"thread.sleep_not_shorter_than_asked", SleepNotShorter},
        {"error.last_error_is_per_thread", LastErrorIsPerThread},
        {"error.set_then_get", SetThenGetLastError},
        {"security.revert_to_self_without_impersonation", RevertToSelfWithoutImpersonation},
    };
}

}  // namespace conformance
