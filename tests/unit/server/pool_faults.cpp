// The wrappers behind pool_faults.h: every call passes through to the real one
// unless a test armed the fault for it.
#include "pool_faults.h"

#include <algorithm>

namespace pool_faults {

std::atomic<Fault> armed{Fault::none};

namespace {

bool Take(Fault fault) {
    Fault expected = fault;
    return armed.compare_exchange_strong(expected, Fault::none);
}

}  // namespace

}  // namespace pool_faults

extern "C" {

DWORD WINAPI __real_WaitForMultipleObjects(DWORD, const HANDLE*, BOOL, DWORD);
BOOL WINAPI __real_RevertToSelf(void);

DWORD WINAPI __wrap_WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                           DWORD timeoutMs) {
    using pool_faults::Fault;
    using pool_faults::Take;
    if (count == MAXIMUM_WAIT_OBJECTS && handles != nullptr) {
        if (Take(Fault::invalidSlotHandle)) {
            HANDLE broken[MAXIMUM_WAIT_OBJECTS];
            std::copy(handles, handles + count, broken);
            broken[count - 2] = nullptr;  // the last slot's; the stop event stays
            return __real_WaitForMultipleObjects(count, broken, waitAll, timeoutMs);
        }
        if (Take(Fault::abandonedSlot)) {
            return WAIT_ABANDONED_0 + 5;
        }
    }
    return __real_WaitForMultipleObjects(count, handles, waitAll, timeoutMs);
}

BOOL WINAPI __wrap_RevertToSelf(void) {
    if (pool_faults::Take(pool_faults::Fault::revertFails)) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return __real_RevertToSelf();
}

}  // extern "C"
