// The thread's last error (errors.cpp): Windows codes only, errno mapped once.
#pragma once

#include <windows.h>

namespace winapi {

// Only exported functions call SetError, and only on the way out; internal
// helpers return codes instead, so nothing between a failing call and the
// caller's GetLastError can change the value.
void SetError(DWORD code);
// The one errno table: every errno becomes a Windows code here and only here.
DWORD ErrorFromErrno(int err);

inline BOOL Fail(DWORD code) {
    SetError(code);
    return FALSE;
}

}  // namespace winapi
