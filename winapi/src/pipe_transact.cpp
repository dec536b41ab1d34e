// TransactNamedPipe: one message written and the reply read, in one call.
#include "kernel.h"
#include "pipe_end.h"
#include "pipe_stream.h"
#include "thread_io.h"

#include <system_error>
#include <thread>

namespace winapi {
namespace {

// The reply's read, on behalf of `thread` (the caller's), completing `ov`
// whichever way it ends: it runs after the caller has returned.
void StartReplyRead(const std::shared_ptr<PipeStream>& stream, LPVOID out, DWORD outSize, OVERLAPPED* ov,
                    DWORD thread) {
    IoOp op;
    op.data = static_cast<char*>(out);
    op.size = outSize;
    op.messageMode = true;
    op.thread = thread;
    op.overlapped = ov;
    if (!stream->StartRead(op)) {
        BindEventSource(ov->hEvent, stream);  // a wait on the event may now drive it
        return;
    }
    CompleteIo(ov, nullptr, op.result);
}

// The request's write pends (the peer's quota is full): the reply's read
// may start only once it is done, and the caller is not to wait for that.
// The write's record lives on the heap until then.
void ContinueAfterWrite(OVERLAPPED* writeRecord, const std::shared_ptr<PipeStream>& stream, LPVOID out,
                        DWORD outSize, OVERLAPPED* ov, DWORD thread) {
    WaitForEventlessCompletion(writeRecord);
    const DWORD status = OverlappedStatus(writeRecord);
    delete writeRecord;
    if (status != ERROR_SUCCESS) {
        CompleteIo(ov, nullptr, IoResult{status, 0});
        return;
    }
    StartReplyRead(stream, out, outSize, ov, thread);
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
    // A reply could not be told from what is waiting already: Windows refuses
    // and writes nothing. A broken pipe is left to the write to report.
    DWORD copied = 0;
    DWORD available = 0;
    DWORD left = 0;
    if (stream->Peek(nullptr, 0, copied, available, left) == ERROR_SUCCESS && (available > 0 || left > 0)) {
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
    auto* writeRecord = new OVERLAPPED{};
    if (WriteFile(hNamedPipe, lpInBuffer, nInBufferSize, &written, writeRecord)) {
        delete writeRecord;
        return ReadFile(hNamedPipe, lpOutBuffer, nOutBufferSize, lpBytesRead, lpOverlapped);
    }
    error = GetLastError();
    if (error != ERROR_IO_PENDING) {
        delete writeRecord;  // failed at once: nothing refers to it
        return Fail(error);
    }
    BeginOverlapped(lpOverlapped);
    const DWORD caller = GetCurrentThreadId();
    try {
        std::thread(ContinueAfterWrite, writeRecord, stream, lpOutBuffer, nOutBufferSize, lpOverlapped, caller)
            .detach();
    } catch (const std::system_error&) {
        // No thread to hand the rest to: this call waits for the write instead.
        ContinueAfterWrite(writeRecord, stream, lpOutBuffer, nOutBufferSize, lpOverlapped, caller);
    }
    // The reply's read is this thread's too: CancelIo here, or this thread's
    // end, cancels it.
    NoteThreadIo(end);
    return Fail(ERROR_IO_PENDING);
}
