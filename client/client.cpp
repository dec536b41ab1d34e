// The client's sender, reader thread and console loop.
#include "client.h"

#include "protocol.h"
#include "visible_text.h"
#include "w32/console.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace client {

const DWORD processId = ::GetCurrentProcessId();
DWORD messageCounter = 0;
std::atomic<bool> stopping{false};

namespace {

// A read or write on the overlapped pipe handle that waits for its own
// completion: each call has its own OVERLAPPED and event, so the reader's
// pending read and the console thread's writes never take each other's.
class COverlappedCall {
public:
    COverlappedCall() : overlapped() { overlapped.hEvent = event.Get(); }

    OVERLAPPED* Get() { return &overlapped; }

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
        if (!read.Finish(pipe, result, bytes)) {
            return;
        }
        const std::wstring reply = protocol::DecodeWireText(buffer.data(), bytes);
        w32::WriteWideLine(protocol::VisibleText(reply));
    }
}

}  // namespace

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
        w32::WriteLine(e.what());  // the read's event could not be created
        return e.GetErrorCode();
    } catch (const std::exception& e) {
        w32::WriteLine(e.what());
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (stopping) {
        w32::WriteLine("Reader loop shutdown");
        return 0;
    }
    w32::WriteLine("Error reading from pipe. Error code: " + std::to_string(::GetLastError()));
    return ::GetLastError();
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
    // The end of input quits like "q", so piped input ends in a clean shutdown.
    while (std::getline(in, line) && line != "q") {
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
    stopping = true;
    pipe.Close();
    ::WaitForSingleObject(reader.Get(), INFINITE);
}

}  // namespace client
