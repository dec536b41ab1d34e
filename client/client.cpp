// The client's sender, reader thread and console loop.
#include "client.h"

#include "protocol.h"
#include "visible_text.h"
#include "w32/console.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace client {

const DWORD processId = ::GetCurrentProcessId();
DWORD messageCounter = 0;
std::atomic<bool> stopping{false};

namespace {

// At the end of input the replies still due are awaited for as long as they
// keep coming: a server that serves the lowest slot first may leave the
// highest one without a reply for about two minutes (ten clients of fifty
// requests each). Only this long a silence ends the wait.
constexpr DWORD kReplySilenceLimitMs = 300000;
// After a failure of the console thread: how long the reader may take to end
// on its own (a server that went fails its read too), and then once the
// pipe is closed under it.
constexpr DWORD kReaderOwnEndMs = 1000;
constexpr DWORD kReaderClosedEndMs = 5000;

std::atomic<bool> failureReported{false};
std::atomic<DWORD> repliesReceived{0};
std::once_flag quitOnce;  // "q" runs once, from the console or a control event

// Created before the reader starts (StartReader), never destroyed: a control
// event's thread may still use them while the process ends.
w32::CEvent& StopReaderEvent() {
    static w32::CManualResetEvent* const event = new w32::CManualResetEvent;
    return *event;
}

w32::CEvent& ReplyEvent() {
    static w32::CAutoResetEvent* const event = new w32::CAutoResetEvent;
    return *event;
}

// A read or write on the overlapped pipe handle that waits for its own
// completion: each call has its own OVERLAPPED and event, so the reader's
// pending read and the console thread's writes never take each other's.
class COverlappedCall {
public:
    COverlappedCall() : overlapped() { overlapped.hEvent = event.Get(); }

    OVERLAPPED* Get() { return &overlapped; }
    HANDLE Event() const { return event.Get(); }

    // Completes a call that returned result: true when it succeeded, with
    // the bytes transferred; false with the thread's last error set.
    bool Finish(HANDLE pipe, BOOL result, DWORD& bytes) {
        if (!result && ::GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        return ::GetOverlappedResult(pipe, &overlapped, &bytes, TRUE) != FALSE;
    }

private:
    w32::CManualResetEvent event;
    OVERLAPPED overlapped;
};

// Waits for a pending read, or for StopReaderEvent: the reader then cancels
// its own read (only the thread that issued it can) and lets it finish
// before its buffer goes. False, with the thread's last error set, when the
// read failed or was stopped.
bool AwaitRead(HANDLE pipe, COverlappedCall& read, BOOL result, DWORD& bytes) {
    if (!result && ::GetLastError() == ERROR_IO_PENDING) {
        const HANDLE waits[] = {read.Event(), StopReaderEvent().Get()};
        const DWORD waited = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (waited != WAIT_OBJECT_0) {
            const DWORD error = waited == WAIT_FAILED ? ::GetLastError() : ERROR_OPERATION_ABORTED;
            ::CancelIo(pipe);
            ::GetOverlappedResult(pipe, read.Get(), &bytes, TRUE);
            ::SetLastError(error);
            return false;
        }
    }
    return read.Finish(pipe, result, bytes);
}

// Reads and prints replies until a read fails; the thread's last error then
// holds the read's code.
void ReadReplies(HANDLE pipe) {
    std::vector<unsigned char> buffer(protocol::clientReadSize);
    COverlappedCall read;
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), 0);
        DWORD bytes = 0;
        const BOOL result =
            ::ReadFile(pipe, buffer.data(), protocol::clientReadSize, nullptr, read.Get());
        if (!AwaitRead(pipe, read, result, bytes)) {
            return;
        }
        const std::wstring reply = protocol::DecodeWireText(buffer.data(), bytes);
        w32::WriteWideLine(protocol::VisibleText(reply));
        ++repliesReceived;
        ReplyEvent().SetEvent();
    }
}

// At the end of input: waits until every request sent has its reply, the
// reader has ended (the server has gone, or a control event stopped it), or
// no reply has come for kReplySilenceLimitMs.
void AwaitOutstandingReplies(const w32::CHandle& reader) {
    const HANDLE waits[] = {ReplyEvent().Get(), reader.Get()};
    while (repliesReceived.load() < messageCounter) {
        if (::WaitForMultipleObjects(2, waits, FALSE, kReplySilenceLimitMs) != WAIT_OBJECT_0) {
            return;
        }
    }
}

// "q": stopping is set before the pipe is closed, so that the reader, which
// looks at it only after its read failed, reports the close as its shutdown.
void Quit(w32::CHandle& pipe, const w32::CHandle& reader) {
    std::call_once(quitOnce, [&] {
        stopping = true;
        pipe.Close();
        ::WaitForSingleObject(reader.Get(), INFINITE);
    });
}

}  // namespace

void ReportFailure(const std::string& line) {
    failureReported = true;
    w32::WriteLine(line);
}

int ExitCode() {
    return failureReported ? 1 : 0;
}

void OpenPipe(w32::CHandle& pipe) {
    const std::wstring name = protocol::pipeName;
    pipe.Attach(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_FLAG_OVERLAPPED, nullptr));
    if (!pipe.IsValid()) {
        throw w32::ExWin32Error(L"CreateFileW " + name);
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(pipe.Get(), &mode, nullptr, nullptr)) {
        throw w32::ExWin32Error(L"SetNamedPipeHandleState " + name);
    }
}

void SendMessageToServer(HANDLE pipe) {
    const std::wstring text = protocol::RequestText(messageCounter, processId);
    ++messageCounter;
    const std::vector<unsigned char> bytes = protocol::EncodeWireText(text);

    COverlappedCall write;
    DWORD written = 0;
    const BOOL result = ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()),
                                    nullptr, write.Get());
    if (!write.Finish(pipe, result, written)) {
        throw w32::ExWin32Error();
    }
}

DWORD WINAPI ReaderLoopFunc(LPVOID pipe) {
    try {
        ReadReplies(static_cast<HANDLE>(pipe));
    } catch (const w32::Win32Exception& e) {
        ReportFailure(e.what());  // the read's event could not be created
        return e.GetErrorCode();
    } catch (const std::exception& e) {
        ReportFailure(e.what());
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (stopping) {
        w32::WriteLine("Reader loop shutdown");
        return 0;
    }
    ReportFailure("Error reading from pipe. Error code: " + std::to_string(::GetLastError()));
    return ::GetLastError();
}

void StartReader(const w32::CHandle& pipe, w32::CHandle& reader) {
    StopReaderEvent();
    ReplyEvent();
    reader.Attach(::CreateThread(nullptr, 0, ReaderLoopFunc, pipe.Get(), 0, nullptr));
}

void EndReaderAfterFailure(w32::CHandle& pipe, const w32::CHandle& reader) {
    if (reader.IsValid() && ::WaitForSingleObject(reader.Get(), kReaderOwnEndMs) == WAIT_TIMEOUT) {
        pipe.Close();  // ends its read
        ::WaitForSingleObject(reader.Get(), kReaderClosedEndMs);
    }
    pipe.Close();
}

void WriteMenu() {
    for (const char* line : {"Make a choice:", "==============", "q: quit", "1: send 1 message",
                             "5: send 5 messages", "50: send 50 messages"}) {
        w32::WriteLine(line);
    }
    std::cout << "Choice: " << std::flush;
}

void RunConsoleLoop(std::istream& in, w32::CHandle& pipe, const w32::CHandle& reader) {
    std::string line;
    bool quitTyped = false;
    while (std::getline(in, line)) {
        // A Windows line end ends the line as it does on Windows, where the
        // console and text-mode input drop the \r before it reaches us.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line == "q") {
            quitTyped = true;
            break;
        }
        int count = 0;
        if (line == "1") {
            count = 1;
        } else if (line == "5") {
            count = 5;
        } else if (line == "50") {
            count = 50;
        }
        for (int i = 0; i < count; ++i) {
            SendMessageToServer(pipe.Get());
        }
    }
    // Piped commands end in their replies and then a clean shutdown; a typed
    // "q" does not wait.
    if (!quitTyped) {
        AwaitOutstandingReplies(reader);
    }
    Quit(pipe, reader);
}

void QuitFromControlEvent(const w32::CHandle& reader) {
    std::call_once(quitOnce, [&] {
        stopping = true;
        StopReaderEvent().SetEvent();
        ::WaitForSingleObject(reader.Get(), INFINITE);
    });
}

}  // namespace client
