// TransactNamedPipe: one message written and the reply read, in one call.
#include "kernel.h"
#include "pipe_end.h"
#include "pipe_stream.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace winapi {
namespace {

// The records of requests whose writes went on pending after their
// transactions returned: each is freed once its write has completed (the
// stream completes every write, at the latest when the pipe closes), at
// the next transaction that needs one.
std::mutex recordsMutex;
std::vector<std::unique_ptr<OVERLAPPED>>& PendingRecords() {
    static auto* records = new std::vector<std::unique_ptr<OVERLAPPED>>;
    return *records;
}

void KeepUntilComplete(std::unique_ptr<OVERLAPPED> record) {
    std::lock_guard<std::mutex> lock(recordsMutex);
    auto& records = PendingRecords();
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [](const std::unique_ptr<OVERLAPPED>& r) {
                                     return OverlappedStatus(r.get()) != STATUS_PENDING;
                                 }),
                  records.end());
    records.push_back(std::move(record));
}

}  // namespace
}  // namespace winapi

using namespace winapi;

BOOL WINAPI TransactNamedPipe(HANDLE hNamedPipe, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                              DWORD nOutBufferSize, LPDWORD lpBytesRead, LPOVERLAPPED lpOverlapped) {
    auto end = LookupAs<PipeEnd>(hNamedPipe);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (!end->CanRead() || !end->CanWrite()) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (!end->MessageType() || !end->MessageReadMode()) {
        return Fail(ERROR_BAD_PIPE);
    }
    if ((lpInBuffer == nullptr && nInBufferSize > 0) || (lpOutBuffer == nullptr && nOutBufferSize > 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::shared_ptr<PipeStream> stream;
    DWORD error = end->StreamForIo(stream);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    // Without it a second thread's request could go out between this one's
    // and its read, which would then take the other's reply. A waiting
    // transaction holds it to the end, as Windows serializes a synchronous
    // handle's calls; an overlapped one only until its read is queued.
    std::mutex* serial = end->TransactLock();
    if (serial == nullptr) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::lock_guard<std::mutex> transaction(*serial);
    // A reply could not be told from what is waiting already: Windows refuses
    // and writes nothing. A broken pipe is left to the write to report.
    DWORD copied = 0;
    DWORD available = 0;
    DWORD left = 0;
    if (stream->Peek(nullptr, 0, false, copied, available, left) == ERROR_SUCCESS && (available > 0 || left > 0)) {
        return Fail(ERROR_PIPE_BUSY);
    }
    if (lpBytesRead != nullptr) {
        *lpBytesRead = 0;
    }
    DWORD written = 0;
    if (lpOverlapped == nullptr || !end->OverlappedHandle()) {
        // Without overlapped I/O both halves wait; ReadFile fills the OVERLAPPED.
        if (!WriteFile(hNamedPipe, lpInBuffer, nInBufferSize, &written, nullptr)) {
            return FALSE;
        }
        return ReadFile(hNamedPipe, lpOutBuffer, nOutBufferSize, lpBytesRead, lpOverlapped);
    }
    // The request's write may pend, the peer's quota being full. The reply's
    // read is queued behind it at once, on this thread, so that CancelIo here
    // or the end of this thread cancels the whole transaction; no reply can
    // come before the peer has read the request.
    auto writeRecord = std::make_unique<OVERLAPPED>();
    if (!WriteFile(hNamedPipe, lpInBuffer, nInBufferSize, &written, writeRecord.get())) {
        error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            return Fail(error);  // failed at once: nothing refers to the record
        }
        KeepUntilComplete(std::move(writeRecord));
    }
    return ReadFile(hNamedPipe, lpOutBuffer, nOutBufferSize, lpBytesRead, lpOverlapped);
}
