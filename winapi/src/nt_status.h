// The NTSTATUS values that OVERLAPPED::Internal holds, as on Windows, and
// the Win32 codes that GetOverlappedResult gives back for them.
#pragma once

#include <windows.h>

namespace winapi {

// The status Windows stores for an operation that ended with `error`. Codes
// without an NTSTATUS of their own travel in the Win32 facility, as
// NTSTATUS_FROM_WIN32 puts them, so that every code comes back as it went.
DWORD StatusFromError(DWORD error);
DWORD ErrorFromStatus(DWORD status);

}  // namespace winapi
