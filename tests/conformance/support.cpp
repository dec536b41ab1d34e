// Helpers shared by the case families: wire texts, owned handles,
// overlapped operations and helper threads.
#include "conformance.h"

#include <algorithm>

namespace conformance {

// Supplies the cases with byte data, owned handles, bounded waits, overlapped operations and
// threads. An AsyncIo is begun with StartRead, StartWrite or StartConnect, and the result of that
// start goes to Outcome, which calls Finish if the operation is pending; Received then copies out
// what a read delivered. Strings returned by these waits report only a timeout, while the
// operation's own error comes back through a parameter. WireText follows each character with a
// zero byte and ends with two more, so "Hi" becomes 48 00 69 00 00 00.
Bytes WireText(const std::string& ascii) {
    Bytes bytes;
    for (char c : ascii) {
        bytes.push_back(static_cast<BYTE>(c));
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// Equal size and seed give equal bytes. Seed 0 starts value at 1, the first step makes it
// 1103527590, and bits 16 to 23 of that give the first byte, 0xC6.
Bytes Pattern(size_t size, unsigned seed) {
    Bytes bytes(size);
    unsigned value = seed * 2654435761u + 1;
    for (BYTE& b : bytes) {
        value = value * 1103515245u + 12345u;
        b = static_cast<BYTE>(value >> 16);
    }
    return bytes;
}

bool UnderWine() {
#ifdef _WIN32
    // Wine's ntdll exports its version; Windows' does not.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;  // the native build runs on winapi
#endif
}

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
        Close();
        handle = other.Release();
    }
    return *this;
}

HANDLE OwnedHandle::Release() {
    HANDLE released = handle;
    handle = nullptr;
    return released;
}

void OwnedHandle::Close() {
    if (Valid()) {
        CloseHandle(handle);
    }
    handle = nullptr;
}

OwnedHandle NewEvent(bool manualReset, bool signalled) {
    return OwnedHandle(CreateEventW(nullptr, manualReset, signalled, nullptr));
}

bool IsSignalled(HANDLE handle, DWORD ms) {
    return WaitForSingleObject(handle, ms) == WAIT_OBJECT_0;
}

// Counts one-millisecond sleeps, not clock time, so the real wait can exceed ms. An ms of 2 gives
// three tests and two sleeps, and 0 gives a single test.
bool WaitUntil(const std::function<bool()>& condition, DWORD ms) {
    for (DWORD waited = 0;; ++waited) {
        if (condition()) {
            return true;
        }
        if (waited >= ms) {
            return false;
        }
        Sleep(1);
    }
}

// Held on the heap apart from AsyncIo, since the system may write to the OVERLAPPED and the buffer
// until the operation ends, even after the AsyncIo is gone.
struct AsyncIo::Record {
    OVERLAPPED overlapped;
    Bytes buffer;
};

AsyncIo::AsyncIo(DWORD bufferSize, bool autoReset)
    : record(new Record{}), event(CreateEventW(nullptr, autoReset ? FALSE : TRUE, FALSE, nullptr)) {
    record->buffer.resize(bufferSize);
    record->overlapped.hEvent = event;
}

AsyncIo::~AsyncIo() {
    if (mayBePending && !HasOverlappedIoCompleted(&record->overlapped)) {
        // CancelIo reaches only operations issued by the calling thread, so destroy an AsyncIo on
        // the thread that started it, with file still open. The wait lets the cancelled operation
        // end before its memory is freed.
        CancelIo(file);
        WaitForSingleObject(event, kTimeoutMs);
        if (!HasOverlappedIoCompleted(&record->overlapped)) {
            return;  // the platform may still complete it: leave it its memory
        }
    }
    if (event != nullptr) {
        CloseHandle(event);
    }
    delete record;
}

OVERLAPPED* AsyncIo::Overlapped() {
    return &record->overlapped;
}

DWORD AsyncIo::StartRead(HANDLE target, DWORD bytes) {
    file = target;
    bytes = std::min<DWORD>(bytes, static_cast<DWORD>(record->buffer.size()));
    DWORD transferred = 0;
    const DWORD result =
        ErrorUnless(ReadFile(target, record->buffer.data(), bytes, &transferred, &record->overlapped));
    mayBePending = result == ERROR_IO_PENDING;
    return result;
}

DWORD AsyncIo::StartWrite(HANDLE target, const Bytes& data) {
    file = target;
    record->buffer = data;
    record->buffer.push_back(0);  // a spare byte: a zero-length message still has a real buffer
    DWORD transferred = 0;
    const DWORD result = ErrorUnless(WriteFile(target, record->buffer.data(),
                                               static_cast<DWORD>(data.size()), &transferred,
                                               &record->overlapped));
    mayBePending = result == ERROR_IO_PENDING;
    return result;
}

DWORD AsyncIo::StartConnect(HANDLE pipe) {
    file = pipe;
    const DWORD result = ErrorUnless(ConnectNamedPipe(pipe, &record->overlapped));
    mayBePending = result == ERROR_IO_PENDING;
    return result;
}

std::string AsyncIo::Finish(DWORD& error, DWORD& bytes) {
    error = 0;
    bytes = 0;
    if (!IsSignalled(event, kTimeoutMs)) {
        return Text("the OVERLAPPED's event was not signalled within ", kTimeoutMs, " ms");
    }
    // Does not wait again, because the wait above has already reset the event if it is an
    // auto-reset one.
    error = ErrorUnless(GetOverlappedResult(file, &record->overlapped, &bytes, FALSE));
    return "";
}

std::string AsyncIo::Outcome(DWORD startResult, DWORD& error, DWORD& bytes) {
    if (startResult == ERROR_IO_PENDING) {
        return Finish(error, bytes);
    }
    bytes = 0;
    if (startResult != 0 && startResult != ERROR_MORE_DATA) {
        error = startResult;  // failed before any I/O began
        return "";
    }
    // Covers immediate completion, including a message cut by its buffer: reading 2048 of 3000
    // bytes gives bytes 2048 and ERROR_MORE_DATA.
    error = ErrorUnless(GetOverlappedResult(file, &record->overlapped, &bytes, FALSE));
    return "";
}

Bytes AsyncIo::Received(DWORD count) const {
    count = std::min<DWORD>(count, static_cast<DWORD>(record->buffer.size()));
    return Bytes(record->buffer.begin(), record->buffer.begin() + count);
}

namespace {

DWORD WINAPI HelperThreadFunc(LPVOID parameter) {
    auto* body = static_cast<std::function<DWORD()>*>(parameter);
    const DWORD code = (*body)();
    // Deleted on the thread itself, so whatever the body captured is destroyed before Join can
    // succeed.
    delete body;
    return code;
}

}  // namespace

HelperThread::HelperThread(std::function<DWORD()> body) {
    // On the heap because the thread may outlast this constructor; once CreateThread succeeds, the
    // thread owns and deletes it.
    auto* owned = new std::function<DWORD()>(std::move(body));
    handle = OwnedHandle(CreateThread(nullptr, 0, HelperThreadFunc, owned, 0, nullptr));
    if (!handle.Valid()) {
        delete owned;
    }
}

HelperThread::~HelperThread() {
    // Longer than any wait inside a body, so only a broken platform gets here.
    if (Started() && !Join(6 * kTimeoutMs)) {
        AbortRun("a helper thread was still running after its case ended");
    }
}

bool HelperThread::Join(DWORD ms) {
    return IsSignalled(handle.Get(), ms);
}

// Call it after Join has returned true: a thread still running reports STILL_ACTIVE, 259.
DWORD HelperThread::ExitCode() const {
    DWORD code = 0;
    if (!GetExitCodeThread(handle.Get(), &code)) {
        return GetLastError();
    }
    return code;
}

}  // namespace conformance
