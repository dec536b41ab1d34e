// sync_echo_server: an echo server of the simplest model. One thread waits
// for each client in a blocking ConnectNamedPipe; every connected instance
// then gets a thread of its own, which reads each message with blocking
// ReadFile calls and writes it back whole with one WriteFile, until its
// client goes.
//
//   sync_echo_server NAME
//
// Prints "listening" once a client may open \\.\pipe\NAME. A line "q" or the
// end of standard input stops it: it prints "stopped after N clients" and
// its process ends, and with it the connections still open (their clients
// see ERROR_BROKEN_PIPE), since a thread blocked in a synchronous read has
// no one to wake it but its client.
#include "echo_messages.h"
#include "echo_pipe.h"

#include <windows.h>

#include <atomic>
#include <mutex>

namespace {

std::wstring pipeName;
std::atomic<unsigned> clients{0};

// Instances that exist, the listening one included; at kMaxInstances the
// listener waits for an instance thread to end.
std::mutex instancesLock;
DWORD instances = 0;
HANDLE instanceEnded = nullptr;  // auto-reset

[[noreturn]] void Fail(const char* call) {
    echo::ReportLastError(call);
    ExitProcess(1);
}

void WaitForFreeInstance() {
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(instancesLock);
            if (instances < echo::kMaxInstances) {
                ++instances;
                return;
            }
        }
        if (WaitForSingleObject(instanceEnded, INFINITE) != WAIT_OBJECT_0) {
            Fail("WaitForSingleObject");
        }
    }
}

void ReleaseInstance(HANDLE pipe) {
    CloseHandle(pipe);
    {
        std::lock_guard<std::mutex> hold(instancesLock);
        --instances;
    }
    if (!SetEvent(instanceEnded)) {
        Fail("SetEvent");
    }
}

bool WriteWhole(HANDLE pipe, const echo::CIncomingMessage& message) {
    DWORD written = 0;
    return WriteFile(pipe, message.Data(), message.Size(), &written, nullptr) && written == message.Size();
}

// Echoes every message of one client; a read that fails is its client gone.
DWORD WINAPI InstanceFunc(LPVOID parameter) {
    HANDLE pipe = parameter;
    echo::CIncomingMessage message;
    for (;;) {
        DWORD read = 0;
        const BOOL whole = ReadFile(pipe, message.Room(), message.RoomSize(), &read, nullptr);
        if (!whole && GetLastError() != ERROR_MORE_DATA) {
            break;
        }
        if (!message.Add(read)) {
            echo::Say("a message over " + std::to_string(echo::kMaxMessageSize) +
                      " bytes: connection closed");
            break;
        }
        if (whole) {
            if (!WriteWhole(pipe, message)) {
                break;
            }
            message.Clear();
        }
    }
    ReleaseInstance(pipe);
    return 0;
}

DWORD WINAPI ListenFunc(LPVOID) {
    bool first = true;
    for (;;) {
        WaitForFreeInstance();
        HANDLE pipe = echo::CreateEchoInstance(pipeName, false);
        if (pipe == INVALID_HANDLE_VALUE) {
            Fail("CreateNamedPipeW");
        }
        if (first) {
            echo::Say("listening");
            first = false;
        }
        // A client that opened between the two calls is connected already.
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            ReleaseInstance(pipe);  // it came and went
            continue;
        }
        ++clients;
        HANDLE thread = CreateThread(nullptr, 0, InstanceFunc, pipe, 0, nullptr);
        if (thread == nullptr) {
            echo::ReportLastError("CreateThread");  // that client goes unserved; the next may fare better
            ReleaseInstance(pipe);
            continue;
        }
        CloseHandle(thread);
    }
}

}  // namespace

int main(int argc, char** argv) {
    pipeName = echo::PipeNameFromCommandLine(argc, argv, "sync_echo_server",
                                             "Echoes every message, one blocking thread per client,");
    instanceEnded = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (instanceEnded == nullptr) {
        Fail("CreateEventW");
    }
    HANDLE listener = CreateThread(nullptr, 0, ListenFunc, nullptr, 0, nullptr);
    if (listener == nullptr) {
        Fail("CreateThread");
    }
    echo::WaitForQuitCommand();
    echo::Say("stopped after " + std::to_string(clients.load()) + " clients");
    // The threads are blocked in pipe calls that only their clients can end.
    ExitProcess(0);
}
