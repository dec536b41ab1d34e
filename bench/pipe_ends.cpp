// Server and client pipe ends of the benchmarks, on the Win32 calls alone.
#include "pipe_ends.h"

#include "bench_error.h"
#include "messages.h"
#include "timing.h"

#include <chrono>

namespace {

// Provides both ends of a message-mode pipe with overlapped calls. A server creates an instance,
// waits for its client and then answers requests until the client goes; a client opens the same
// name, retrying while no instance is free, and then writes, reads or times whole round trips. The
// OVERLAPPED structures live on the stack, so a function waits for a pending call or cancels it
// before it leaves.
constexpr DWORD pipeBufferSize = 256;  // as the server creates its instances
constexpr DWORD requestBufferSize = 256;  // as a slot reads
constexpr DWORD replyBufferSize = 2048;   // as the client reads

// Waits for an overlapped call that returned result: the bytes moved, or
// false with the last error set.
bool FinishOverlapped(HANDLE pipe, OVERLAPPED& overlapped, BOOL result, DWORD& bytes) {
    // FALSE with ERROR_IO_PENDING is the normal start of an overlapped call, not a failure.
    if (!result && ::GetLastError() != ERROR_IO_PENDING) {
        return false;
    }
    // Used for calls that completed at once as well, because the callers pass no count pointer and
    // get the byte count here. TRUE makes it block, without a time limit, until the call is done.
    return ::GetOverlappedResult(pipe, &overlapped, &bytes, TRUE) != FALSE;
}

// A pending call may not outlive its OVERLAPPED on the stack.
void AbandonPending(HANDLE pipe, OVERLAPPED& overlapped) {
    // CancelIo only requests the cancellation, so the blocking GetOverlappedResult after it is
    // what ensures the system is done with the structure. It must run on the thread that started
    // the call, since CancelIo covers only that thread's requests.
    DWORD ignored = 0;
    ::CancelIo(pipe);
    ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
}

}  // namespace

// TRUE gives an event that stays signalled until the next overlapped call clears it, FALSE one
// that a single successful wait clears. Both start unsignalled.
UniqueHandle CreateEventHandle(BOOL manualReset) {
    UniqueHandle event(::CreateEventW(nullptr, manualReset, FALSE, nullptr));
    if (!event) {
        ThrowLastError("CreateEventW");
    }
    return event;
}

std::wstring PipePath(const std::string& stem) {
    // The stem "long" becomes \\.\pipe\long. Each char is widened by itself, which suits ASCII
    // stems.
    return L"\\\\.\\pipe\\" + std::wstring(stem.begin(), stem.end());
}

UniqueHandle CreateServerInstance(const std::wstring& name) {
    UniqueHandle pipe(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
        pipeBufferSize, pipeBufferSize, 0, nullptr));
    // CreateNamedPipeW reports failure with this value instead of null, so the handle owner would
    // take it for a real handle; release keeps it from being closed.
    if (pipe.get() == INVALID_HANDLE_VALUE) {
        pipe.release();
        ThrowLastError("CreateNamedPipeW");
    }
    return pipe;
}

void WaitForClient(HANDLE pipe, DWORD timeoutMs) {
    UniqueHandle event = CreateEventHandle(TRUE);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (::ConnectNamedPipe(pipe, &overlapped)) {
        return;
    }
    const DWORD error = ::GetLastError();
    // The client opened the pipe between its creation and this call. That counts as connected, and
    // no completion will follow, so waiting on the event would only run into the time-out.
    if (error == ERROR_PIPE_CONNECTED) {
        return;
    }
    if (error != ERROR_IO_PENDING) {
        ThrowLastError("ConnectNamedPipe");
    }
    const DWORD waited = ::WaitForSingleObject(event.get(), timeoutMs);
    if (waited == WAIT_TIMEOUT) {
        // The request still points at overlapped, so it must be cancelled and finished before the
        // exception unwinds the stack.
        AbandonPending(pipe, overlapped);
        throw BenchError("no client connected within " + std::to_string(timeoutMs) + " ms");
    }
    if (waited != WAIT_OBJECT_0) {
        // Cancelling makes further system calls that can change the last error, so the code of the
        // failed wait is saved and put back for ThrowLastError.
        const DWORD code = ::GetLastError();
        AbandonPending(pipe, overlapped);
        ::SetLastError(code);
        ThrowLastError("WaitForSingleObject (ConnectNamedPipe)");
    }
    DWORD ignored = 0;
    if (!::GetOverlappedResult(pipe, &overlapped, &ignored, FALSE)) {
        ThrowLastError("ConnectNamedPipe (completion)");
    }
}

// Handles one request at a time and returns the number of replies written. The client's leaving is
// the normal end and can show up when a read starts, when it completes or when the reply is
// written; other errors and an idle time-out throw.
unsigned ServeRoundTrips(HANDLE pipe, DWORD idleTimeoutMs) {
    UniqueHandle readEvent = CreateEventHandle(FALSE);  // auto-reset, as a slot's
    UniqueHandle writeEvent = CreateEventHandle(TRUE);
    const HANDLE waitHandles[] = {readEvent.get()};
    const std::vector<unsigned char>& reply = ReplyBytes();
    unsigned char request[requestBufferSize];
    unsigned served = 0;
    for (;;) {
        // Each read starts with a cleared structure, while the event is reused: the wait below
        // resets it.
        OVERLAPPED read{};
        read.hEvent = readEvent.get();
        if (!::ReadFile(pipe, request, sizeof request, nullptr, &read) &&
            ::GetLastError() != ERROR_IO_PENDING) {
            if (::GetLastError() == ERROR_BROKEN_PIPE) {
                return served;
            }
            ThrowLastError("ReadFile (server)");
        }
        const DWORD waited = ::WaitForMultipleObjects(1, waitHandles, FALSE, idleTimeoutMs);
        if (waited != WAIT_OBJECT_0) {
            const DWORD code = ::GetLastError();
            // Needed for a time-out as well as for a failed wait, since in both cases the read may
            // still be filling request.
            AbandonPending(pipe, read);
            if (waited == WAIT_TIMEOUT) {
                throw BenchError("no request within " + std::to_string(idleTimeoutMs) + " ms");
            }
            ::SetLastError(code);
            ThrowLastError("WaitForMultipleObjects (server read)");
        }
        DWORD received = 0;
        if (!::GetOverlappedResult(pipe, &read, &received, FALSE)) {
            if (::GetLastError() == ERROR_BROKEN_PIPE) {
                return served;
            }
            ThrowLastError("GetOverlappedResult (server read)");
        }
        // The request text has 26 characters, so with 2 bytes each and a 2-byte terminator it is
        // 54 bytes. The content is not compared.
        if (received != requestSize) {
            throw BenchError("server received " + std::to_string(received) + " bytes, expected " +
                             std::to_string(requestSize));
        }

        OVERLAPPED write{};
        write.hEvent = writeEvent.get();
        DWORD written = 0;
        const BOOL result = ::WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()),
                                        nullptr, &write);
        if (!FinishOverlapped(pipe, write, result, written)) {
            if (::GetLastError() == ERROR_NO_DATA || ::GetLastError() == ERROR_BROKEN_PIPE) {
                return served;  // the client went between its request and our reply
            }
            ThrowLastError("WriteFile (server)");
        }
        // Reached only after the reply was written in full, so a request whose client left early
        // is not counted.
        ++served;
    }
}

CPipeClient::CPipeClient(const std::wstring& name, DWORD openTimeoutMs)
    : writeEvent(CreateEventHandle(TRUE)), readEvent(CreateEventHandle(TRUE)) {
    // A steady clock keeps the limit right when the system time is changed. The open is tried
    // before the deadline is checked, so even a time-out of 0 gets one attempt.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(openTimeoutMs);
    for (;;) {
        HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            pipe.reset(h);
            break;
        }
        const DWORD error = ::GetLastError();
        // Both errors can pass: busy means that the existing instances are taken, not found that
        // the server has not created one yet. Anything else throws at once.
        const bool between = error == ERROR_PIPE_BUSY || error == ERROR_FILE_NOT_FOUND;
        if (!between || std::chrono::steady_clock::now() >= deadline) {
            ThrowLastError("CreateFileW");
        }
        ::Sleep(1);
    }
    // A client handle starts in byte mode, even on a message pipe. Without this switch a read
    // could return bytes of more than one message.
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
        ThrowLastError("SetNamedPipeHandleState");
    }
}

// Blocks until the write is complete, so the caller's data need only live for the call and
// writeEvent is free for the next one.
void CPipeClient::Write(const void* data, DWORD size) {
    OVERLAPPED write{};
    write.hEvent = writeEvent.get();
    DWORD written = 0;
    const BOOL result = ::WriteFile(pipe.get(), data, size, nullptr, &write);
    if (!FinishOverlapped(pipe.get(), write, result, written)) {
        ThrowLastError("WriteFile (client)");
    }
    if (written != size) {
        throw BenchError("client wrote " + std::to_string(written) + " of " +
                         std::to_string(size) + " bytes");
    }
}

// Returns the size of one message. One longer than capacity makes the read fail with
// ERROR_MORE_DATA, which is thrown here.
DWORD CPipeClient::Read(void* buffer, DWORD capacity) {
    OVERLAPPED read{};
    read.hEvent = readEvent.get();
    DWORD received = 0;
    const BOOL result = ::ReadFile(pipe.get(), buffer, capacity, nullptr, &read);
    if (!FinishOverlapped(pipe.get(), read, result, received)) {
        ThrowLastError("ReadFile (client)");
    }
    return received;
}

void CPipeClient::RoundTrip() {
    const std::vector<unsigned char>& request = RequestBytes();
    Write(request.data(), static_cast<DWORD>(request.size()));
    unsigned char reply[replyBufferSize];
    const DWORD received = Read(reply, sizeof reply);
    // The buffer is far larger than the expected 62 bytes, so a reply that is too long is reported
    // with its real size, up to 2048 bytes.
    if (received != replySize) {
        throw BenchError("client received " + std::to_string(received) + " bytes, expected " +
                         std::to_string(replySize));
    }
}

double CPipeClient::TimeRoundTrips(unsigned warmup, unsigned count) {
    // What gets repeated is the whole exchange: write, wait, read and the check of the reply size.
    return TimeRepeated(warmup, count, [this] { RoundTrip(); });
}
