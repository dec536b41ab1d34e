// A running wait (wait_call.cpp): one call of WaitForSingleObject or
// WaitForMultipleObjects on objects already looked up.
#pragma once

#include "kernel.h"
#include "wait_state.h"

namespace winapi {

class WaitSet;
struct AlertSlot;

// Waits as the calls do and returns their result (WAIT_OBJECT_0 + index,
// WAIT_TIMEOUT, or WAIT_FAILED with the last error set). A wait-all on one
// object is a wait on it alone. `set`: the array's wait set, for an any-wait
// that may sleep. The caller keeps the objects alive for the whole wait.
DWORD RunWait(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds, WaitSet* set = nullptr);
// RunWait's first step, inline in the callers: a wait on one object taken or
// timed out at once without the wait lock. Else RunWait.
inline DWORD QuickWait(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds,
                       WaitSet* set = nullptr) {
    if (count == 1) {
        const long now = WaitAccess::TryWaitAlone(*objects[0], milliseconds);
        if (now >= 0) {
            return static_cast<DWORD>(now);
        }
    }
    return RunWait(objects, count, waitAll, milliseconds, set);
}

// The same wait made alertable with the calling thread's `alert`: an APC
// queued to the thread (or queued already) ends it with WAIT_IO_COMPLETION,
// unless an object is signalled first; the caller runs the APCs. `count` may
// be 0 (SleepEx).
DWORD RunAlertableWait(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds, AlertSlot& alert);

}  // namespace winapi
