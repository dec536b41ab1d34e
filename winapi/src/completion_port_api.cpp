// The completion port calls: CreateIoCompletionPort,
// GetQueuedCompletionStatus, GetQueuedCompletionStatusEx,
// PostQueuedCompletionStatus and SetFileCompletionNotificationModes.
#include "apc.h"
#include "completion_port.h"
#include "kernel.h"
#include "nt_status.h"
#include "pipe_end.h"

using namespace winapi;

HANDLE WINAPI CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                                     DWORD NumberOfConcurrentThreads) {
    std::shared_ptr<PipeEnd> end;
    if (FileHandle != INVALID_HANDLE_VALUE) {
        end = LookupAs<PipeEnd>(FileHandle);
        if (!end) {
            SetError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        // A handle for synchronous I/O has no completions to queue; Windows refuses it so.
        if (!end->OverlappedHandle()) {
            SetError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    } else if (ExistingCompletionPort != nullptr) {
        SetError(ERROR_INVALID_PARAMETER);  // nothing to add to it
        return nullptr;
    }
    std::shared_ptr<CompletionPort> port;
    HANDLE handle = ExistingCompletionPort;
    if (handle != nullptr) {
        port = LookupAs<CompletionPort>(handle);
        if (!port) {
            SetError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    } else {
        port = std::make_shared<CompletionPort>(NumberOfConcurrentThreads);
        handle = InsertHandle(port);
        if (handle == nullptr) {
            SetError(ERROR_NO_SYSTEM_RESOURCES);
            return nullptr;
        }
    }
    if (end) {
        const DWORD error = end->Port().Associate(port, CompletionKey);
        if (error != ERROR_SUCCESS) {
            if (ExistingCompletionPort == nullptr) {
                CloseHandle(handle);  // the port made for this call
            }
            SetError(error);
            return nullptr;
        }
    }
    return handle;
}

BOOL WINAPI GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                                      PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped, DWORD dwMilliseconds) {
    // Windows would fault on a missing out-parameter; a packet taken for it would be lost.
    if (lpNumberOfBytesTransferred == nullptr || lpCompletionKey == nullptr || lpOverlapped == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *lpOverlapped = nullptr;
    auto port = LookupAs<winapi::CompletionPort>(CompletionPort);
    if (!port) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    OVERLAPPED_ENTRY packet{};
    DWORD error = ERROR_SUCCESS;
    if (port->Take(&packet, 1, dwMilliseconds, error) == 0) {
        return Fail(error);
    }
    *lpNumberOfBytesTransferred = packet.dwNumberOfBytesTransferred;
    *lpCompletionKey = packet.lpCompletionKey;
    *lpOverlapped = packet.lpOverlapped;
    // A failed operation's packet: FALSE with its error, and its OVERLAPPED.
    const DWORD result = ErrorFromStatus(static_cast<DWORD>(packet.Internal));
    return result == ERROR_SUCCESS ? TRUE : Fail(result);
}

BOOL WINAPI GetQueuedCompletionStatusEx(HANDLE CompletionPort, LPOVERLAPPED_ENTRY lpCompletionPortEntries,
                                        ULONG ulCount, PULONG ulNumEntriesRemoved, DWORD dwMilliseconds,
                                        BOOL fAlertable) {
    if (lpCompletionPortEntries == nullptr || ulCount == 0 || ulNumEntriesRemoved == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *ulNumEntriesRemoved = 0;
    auto port = LookupAs<winapi::CompletionPort>(CompletionPort);
    if (!port) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    ApcQueue* const apcs = fAlertable ? &CurrentApcQueue() : nullptr;
    DWORD error = ERROR_SUCCESS;
    *ulNumEntriesRemoved = port->Take(lpCompletionPortEntries, ulCount, dwMilliseconds, error, apcs);
    if (*ulNumEntriesRemoved > 0) {
        return TRUE;
    }
    if (error == WAIT_IO_COMPLETION) {
        apcs->RunAll();  // with no lock held, and the port kept: an APC may close its handle
    }
    return Fail(error);
}

BOOL WINAPI PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                       ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped) {
    auto port = LookupAs<winapi::CompletionPort>(CompletionPort);
    if (!port) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    port->Post(OVERLAPPED_ENTRY{dwCompletionKey, lpOverlapped, ERROR_SUCCESS, dwNumberOfBytesTransferred});
    return TRUE;
}

BOOL WINAPI SetFileCompletionNotificationModes(HANDLE FileHandle, UCHAR Flags) {
    auto end = LookupAs<PipeEnd>(FileHandle);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // FILE_SKIP_SET_EVENT_ON_HANDLE changes nothing here: a pipe handle is
    // no event that a completion could set. Other flags are taken as Wine
    // takes them, without a word.
    end->Port().AddModes(Flags);
    return TRUE;
}
