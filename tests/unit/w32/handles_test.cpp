// CHandle ownership, duplication and the two event kinds.
#include "w32/handles.h"

#include <gtest/gtest.h>

namespace {

using w32::CAutoResetEvent;
using w32::CHandle;
using w32::CManualResetEvent;

// A manual-reset event, initially unsignalled. The caller owns the handle and passes it to a
// CHandle or closes it.
HANDLE NewEvent() {
    HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(h, nullptr);
    return h;
}

// True while h still names an open kernel object.
bool IsOpen(HANDLE h) {
    // The zero timeout keeps this from blocking. Signalled and unsignalled both count as open;
    // only a failed wait means the handle is gone. Ask right after the close, since Windows handle
    // values can be reused by a later object.
    return ::WaitForSingleObject(h, 0) != WAIT_FAILED;
}

TEST(CHandle, ValidityOfTheValuesThatMeanNoHandle) {
    struct Case {
        const char* name;
        HANDLE value;
    } cases[] = {{"null", nullptr}, {"invalid", INVALID_HANDLE_VALUE}};
    for (const Case& c : cases) {
        CHandle h(c.value);
        EXPECT_FALSE(h.IsValid()) << c.name;
        h.Close();  // closes nothing and keeps the value
        EXPECT_EQ(h.Get(), c.value) << c.name;
    }
    CHandle byDefault;
    EXPECT_FALSE(byDefault.IsValid());
    EXPECT_EQ(byDefault.Get(), nullptr);
}

TEST(CHandle, CloseReleasesTheHandleOnceAndLeavesInvalidHandleValue) {
    HANDLE raw = NewEvent();
    CHandle h(raw);
    ASSERT_TRUE(h.IsValid());
    EXPECT_EQ(h.Get(), raw);
    h.Close();
    EXPECT_FALSE(h.IsValid());
    EXPECT_EQ(h.Get(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(IsOpen(raw));
    // A second Close must find nothing left to release, or it could close an unrelated handle that
    // has since received the same value.
    h.Close();
    EXPECT_EQ(h.Get(), INVALID_HANDLE_VALUE);
}

TEST(CHandle, DestructorClosesAValidHandle) {
    HANDLE raw = NewEvent();
    { CHandle h(raw); }
    EXPECT_FALSE(IsOpen(raw));
}

TEST(CHandle, AttachClosesTheOldHandleAndTakesTheNew) {
    HANDLE first = NewEvent();
    HANDLE second = NewEvent();
    CHandle h(first);
    h.Attach(second);
    EXPECT_FALSE(IsOpen(first));
    EXPECT_EQ(h.Get(), second);
    // Attaching null releases the current handle and leaves null, whereas Close leaves
    // INVALID_HANDLE_VALUE.
    h.Attach(nullptr);
    EXPECT_FALSE(IsOpen(second));
    EXPECT_FALSE(h.IsValid());
    EXPECT_EQ(h.Get(), nullptr);
}

TEST(CHandle, CopyOwnsItsOwnHandleToTheSameObject) {
    CHandle original(NewEvent());
    CHandle copy(original);
    ASSERT_TRUE(copy.IsValid());
    // Two different values for one event, so each wrapper can close its own without affecting the
    // other.
    EXPECT_NE(copy.Get(), original.Get());

    const HANDLE originalRaw = original.Get();
    original.Close();
    EXPECT_FALSE(IsOpen(originalRaw));
    // Still the same event: signalled through the copy, seen through the copy.
    ASSERT_TRUE(::SetEvent(copy.Get()));
    EXPECT_EQ(::WaitForSingleObject(copy.Get(), 0), WAIT_OBJECT_0);
}

TEST(CHandle, CopyAssignmentClosesTheOldHandleAndDuplicates) {
    CHandle source(NewEvent());
    HANDLE oldRaw = NewEvent();
    CHandle target(oldRaw);
    target = source;
    EXPECT_FALSE(IsOpen(oldRaw));
    ASSERT_TRUE(target.IsValid());
    EXPECT_NE(target.Get(), source.Get());
    // Signalling through the source and seeing it through the target shows that both refer to one
    // event.
    ASSERT_TRUE(::SetEvent(source.Get()));
    EXPECT_EQ(::WaitForSingleObject(target.Get(), 0), WAIT_OBJECT_0);

    const HANDLE before = target.Get();
    // Self-assignment through a reference must change nothing: closing the old handle first would
    // destroy the very one to be duplicated.
    CHandle& alias = target;
    target = alias;
    EXPECT_EQ(target.Get(), before);
    EXPECT_TRUE(IsOpen(before));
}

TEST(CHandle, FailedCopyThrowsWithTheCodeAndTheConstructorsName) {
    // IsValid looks only at the value, so a wrapper whose handle was closed behind its back still
    // tries to duplicate it, and that fails with code 6, ERROR_INVALID_HANDLE.
    CHandle closed(NewEvent());
    ::CloseHandle(closed.Get());  // the wrapper now holds a dead value
    try {
        CHandle copy(closed);
        FAIL() << "copy of a closed handle succeeded";
    } catch (const w32::ExWin32Error& e) {
        EXPECT_EQ(e.GetErrorCode(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_STREQ(e.what(),
                     "Function returned error code: 6. CHandle::CHandle(CHandle const& other)");
    }
    CHandle target(NewEvent());
    const HANDLE targetRaw = target.Get();
    // Assignment closes the old handle before duplicating, so after this exception the target has
    // lost what it owned.
    EXPECT_THROW(target = closed, w32::ExWin32Error);
    EXPECT_FALSE(IsOpen(targetRaw));  // already closed before the duplication failed
}

TEST(CHandle, CloseKeepsTheThreadsLastError) {
    // A successful close and one whose CloseHandle fails both leave it alone.
    HANDLE dead = NewEvent();
    ::CloseHandle(dead);
    for (HANDLE raw : {NewEvent(), dead}) {
        CHandle h(raw);
        ::SetLastError(ERROR_PIPE_BUSY);
        // The last error is set after the wrapper is built, so only Close could have changed it.
        // Cleanup during error handling depends on this, as ExWin32Error reads the code later.
        h.Close();
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    }
}

TEST(Events, AutoResetReleasesOneWaitManualResetStaysSet) {
    CAutoResetEvent autoReset;
    CManualResetEvent manualReset;
    ASSERT_TRUE(autoReset.IsValid());
    ASSERT_TRUE(manualReset.IsValid());
    // Both kinds start unsignalled; the zero timeout turns each wait into a poll.
    EXPECT_EQ(::WaitForSingleObject(autoReset.Get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(::WaitForSingleObject(manualReset.Get(), 0), WAIT_TIMEOUT);

    autoReset.SetEvent();
    manualReset.SetEvent();
    EXPECT_EQ(::WaitForSingleObject(autoReset.Get(), 0), WAIT_OBJECT_0);
    // The successful wait just before consumed the signal, so this one times out; the manual-reset
    // event below satisfies both of its waits.
    EXPECT_EQ(::WaitForSingleObject(autoReset.Get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(::WaitForSingleObject(manualReset.Get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(::WaitForSingleObject(manualReset.Get(), 0), WAIT_OBJECT_0);
}

TEST(Events, FailedSetEventThrowsWithItsName) {
    CAutoResetEvent event;
    ::CloseHandle(event.Get());
    try {
        // The wrapper still holds the dead value, so the system call fails with code 6 and the
        // wrapper has to report it by throwing.
        event.SetEvent();
        FAIL() << "SetEvent on a closed handle succeeded";
    } catch (const w32::ExWin32Error& e) {
        EXPECT_STREQ(e.what(), "Function returned error code: 6. CEvent::SetEvent()");
    }
}

}  // namespace
