// A running wait (wait_call.cpp): one call of WaitForSingleObject or
// WaitForMultipleObjects on objects already looked up.
#pragma once

#include "kernel.h"

namespace winapi {

class WaitSet;

// Waits as the calls do and returns their result (WAIT_OBJECT_0 + index,
// WAIT_TIMEOUT, or WAIT_FAILED with the last error set). A wait-all on one
// object is a wait on it alone. `set`: the array's wait set, for an any-wait
// that may sleep. The caller keeps the objects alive for the whole wait.
DWORD RunWait(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds, WaitSet* set = nullptr);

}  // namespace winapi
