// The thread's last error, and the one table that turns errno into a Windows code.
#include "kernel.h"

#include <cerrno>

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}

DWORD WINAPI GetLastError(void) {
    return lastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
    lastError = dwErrCode;
}

namespace winapi {

void SetError(DWORD code) {
    lastError = code;
}

DWORD ErrorFromErrno(int err) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
    case ECONNREFUSED:  // a socket file nobody listens on: no such pipe
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    // Shortages, as a Windows program sees the same one: the process's own
    // descriptor limit is its handle limit (ERROR_TOO_MANY_OPEN_FILES); a full
    // system-wide file table or no kernel buffer space is the kernel's pool
    // running dry (STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES);
    // no memory for the process is ERROR_NOT_ENOUGH_MEMORY. Callers wait these
    // out, so they must never come out as a fixed or generic code.
    case EMFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENFILE:
    case ENOBUFS:
        return ERROR_NO_SYSTEM_RESOURCES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EACCES:
    case EPERM:
    case ELOOP:  // a link where a private directory was expected
        return ERROR_ACCESS_DENIED;
    case EBADF:
    case ENOTSOCK:
        return ERROR_INVALID_HANDLE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case EPIPE:  // the peer is gone: Windows reports a write to it as "no data"
        return ERROR_NO_DATA;
    case ECONNRESET:
    case ECONNABORTED:
        return ERROR_BROKEN_PIPE;
    case ENOTCONN:
        return ERROR_PIPE_NOT_CONNECTED;
    case EAGAIN:
        return ERROR_IO_PENDING;
    case ETIMEDOUT:
        return ERROR_SEM_TIMEOUT;
    case EADDRINUSE:
        return ERROR_PIPE_BUSY;
    case ECANCELED:
        return ERROR_OPERATION_ABORTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

}  // namespace winapi
