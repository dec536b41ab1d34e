// NTSTATUS values of the codes a pipe operation can end with.
#include "nt_status.h"

namespace winapi {
namespace {

struct StatusOfError {
    DWORD error;
    DWORD status;
};

// One status per code, so that the table reads both ways.
constexpr StatusOfError kStatuses[] = {
    {ERROR_SUCCESS, 0x00000000},                 // STATUS_SUCCESS
    {ERROR_IO_PENDING, STATUS_PENDING},
    {ERROR_MORE_DATA, 0x80000005},               // STATUS_BUFFER_OVERFLOW, a warning
    {ERROR_INVALID_FUNCTION, 0xC0000010},        // STATUS_INVALID_DEVICE_REQUEST
    {ERROR_INVALID_HANDLE, 0xC0000008},          // STATUS_INVALID_HANDLE
    {ERROR_INVALID_PARAMETER, 0xC000000D},       // STATUS_INVALID_PARAMETER
    {ERROR_ACCESS_DENIED, 0xC0000022},           // STATUS_ACCESS_DENIED
    {ERROR_NOT_ENOUGH_MEMORY, 0xC0000017},       // STATUS_NO_MEMORY
    {ERROR_NO_SYSTEM_RESOURCES, 0xC000009A},     // STATUS_INSUFFICIENT_RESOURCES
    {ERROR_TOO_MANY_OPEN_FILES, 0xC000011F},     // STATUS_TOO_MANY_OPENED_FILES
    {ERROR_NOT_SUPPORTED, 0xC00000BB},           // STATUS_NOT_SUPPORTED
    {ERROR_BAD_PIPE, 0xC00000AD},                // STATUS_INVALID_PIPE_STATE
    {ERROR_PIPE_BUSY, 0xC00000AE},               // STATUS_PIPE_BUSY
    {ERROR_PIPE_NOT_CONNECTED, 0xC00000B0},      // STATUS_PIPE_DISCONNECTED
    {ERROR_NO_DATA, 0xC00000B1},                 // STATUS_PIPE_CLOSING
    {ERROR_PIPE_CONNECTED, 0xC00000B2},          // STATUS_PIPE_CONNECTED
    {ERROR_PIPE_LISTENING, 0xC00000B3},          // STATUS_PIPE_LISTENING
    {ERROR_OPERATION_ABORTED, 0xC0000120},       // STATUS_CANCELLED
    {ERROR_BROKEN_PIPE, 0xC000014B},             // STATUS_PIPE_BROKEN
};

constexpr DWORD kWin32Facility = 0xC0070000;  // NTSTATUS_FROM_WIN32
constexpr DWORD kNoCodeForStatus = 317;      // ERROR_MR_MID_NOT_FOUND, as Windows maps an unknown status

}  // namespace

DWORD StatusFromError(DWORD error) {
    for (const StatusOfError& known : kStatuses) {
        if (known.error == error) {
            return known.status;
        }
    }
    return kWin32Facility | (error & 0xFFFF);
}

DWORD ErrorFromStatus(DWORD status) {
    for (const StatusOfError& known : kStatuses) {
        if (known.status == status) {
            return known.error;
        }
    }
    if ((status & 0xFFFF0000) == kWin32Facility) {
        return status & 0xFFFF;
    }
    return kNoCodeForStatus;
}

}  // namespace winapi
