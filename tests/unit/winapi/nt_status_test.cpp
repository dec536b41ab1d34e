// The NTSTATUS values that OVERLAPPED::Internal holds: Windows' own for the
// codes a pipe operation ends with, and every code back as it went.
#include "nt_status.h"

#include <gtest/gtest.h>

namespace {

TEST(NtStatus, PipeCodesHaveWindowsStatusesAndComeBack) {
    struct Pair {
        DWORD error;
        DWORD status;
    };
    // Values of ntstatus.h, as Windows maps them to these codes.
    const Pair pairs[] = {
        {ERROR_SUCCESS, 0x00000000},           {ERROR_IO_PENDING, 0x00000103},
        {ERROR_MORE_DATA, 0x80000005},         {ERROR_BROKEN_PIPE, 0xC000014B},
        {ERROR_PIPE_NOT_CONNECTED, 0xC00000B0}, {ERROR_NO_DATA, 0xC00000B1},
        {ERROR_PIPE_CONNECTED, 0xC00000B2},    {ERROR_PIPE_LISTENING, 0xC00000B3},
        {ERROR_OPERATION_ABORTED, 0xC0000120}, {ERROR_PIPE_BUSY, 0xC00000AE},
        {ERROR_BAD_PIPE, 0xC00000AD},          {ERROR_INVALID_HANDLE, 0xC0000008},
        {ERROR_ACCESS_DENIED, 0xC0000022},     {ERROR_INVALID_PARAMETER, 0xC000000D},
        {ERROR_NOT_ENOUGH_MEMORY, 0xC0000017}, {ERROR_NO_SYSTEM_RESOURCES, 0xC000009A},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.error);
        EXPECT_EQ(pair.status, winapi::StatusFromError(pair.error));
        EXPECT_EQ(pair.error, winapi::ErrorFromStatus(pair.status));
    }
}

// A code without a status of its own travels in the Win32 facility.
TEST(NtStatus, OtherCodesTravelInTheWin32Facility) {
    for (DWORD error : {2u, 87u + 1000u, 676u, 0xFFFFu}) {
        SCOPED_TRACE(error);
        const DWORD status = winapi::StatusFromError(error);
        EXPECT_EQ(0xC0070000u, status & 0xFFFF0000u);
        EXPECT_EQ(error, winapi::ErrorFromStatus(status));
    }
    EXPECT_EQ(317u, winapi::ErrorFromStatus(0xC0DEC0DE)) << "ERROR_MR_MID_NOT_FOUND, as Windows";
}

}  // namespace
