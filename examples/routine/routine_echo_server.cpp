// routine_echo_server: one thread serves every client. Each connection's
// reads and writes are ReadFileEx and WriteFileEx calls, whose completion
// routines the system runs on this thread, and only while it waits
// alertably: each routine starts the connection's next step, so a whole
// conversation runs inside the thread's waits. Clients come in through an
// overlapped ConnectNamedPipe and its event, in the same wait.
//
//   routine_echo_server NAME
//
// Prints "listening" once a client may open \\.\pipe\NAME. A line "q" or the
// end of standard input (watched by a second thread, which only sets an
// event) stops it in order: every instance closed and the routine of each
// one's last operation run; then "stopped after N clients".
#include "echo_messages.h"
#include "echo_pipe.h"

#include <windows.h>

#include <list>
#include <string>

namespace {

struct CConnection {
    // hEvent is the connection's own while a routine is due: ReadFileEx
    // and WriteFileEx leave the member to the program.
    OVERLAPPED overlapped{};
    HANDLE pipe = nullptr;
    echo::CIncomingMessage message;
};

std::wstring pipeName;
HANDLE stopEvent = nullptr;     // manual-reset, set by QuitWatchFunc
HANDLE connectEvent = nullptr;  // manual-reset, the listener's
std::list<CConnection*> connections;
CConnection* listener = nullptr;
bool listenerConnectedAtOnce = false;
bool stopping = false;
unsigned clients = 0;

void CALLBACK ReadDoneRoutine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped);
void CALLBACK WriteDoneRoutine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped);

CConnection& ConnectionOf(LPOVERLAPPED overlapped) { return *static_cast<CConnection*>(overlapped->hEvent); }

void Drop(CConnection& connection) {
    connections.remove(&connection);
    if (connection.pipe != nullptr) {  // StopServing closed it
        CloseHandle(connection.pipe);
    }
    delete &connection;
}

void StartRead(CConnection& connection) {
    ZeroMemory(&connection.overlapped, sizeof connection.overlapped);
    connection.overlapped.hEvent = &connection;
    // A read that delivers the first part of a longer message at once has
    // its routine queued too, whether the call says TRUE (as Windows
    // documents) or FALSE (as Wine does), with ERROR_MORE_DATA either way.
    if (!ReadFileEx(connection.pipe, connection.message.Room(), connection.message.RoomSize(),
                    &connection.overlapped, ReadDoneRoutine) &&
        GetLastError() != ERROR_MORE_DATA) {
        Drop(connection);
    }
}

void StartWrite(CConnection& connection) {
    ZeroMemory(&connection.overlapped, sizeof connection.overlapped);
    connection.overlapped.hEvent = &connection;
    if (!WriteFileEx(connection.pipe, connection.message.Data(), connection.message.Size(),
                     &connection.overlapped, WriteDoneRoutine)) {
        Drop(connection);
    }
}

void CALLBACK ReadDoneRoutine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    CConnection& connection = ConnectionOf(overlapped);
    if (stopping || (error != ERROR_SUCCESS && error != ERROR_MORE_DATA)) {
        Drop(connection);  // the client has gone, or the server stops
    } else if (!connection.message.Add(bytes)) {
        echo::Say("a message over " + std::to_string(echo::kMaxMessageSize) + " bytes: connection closed");
        Drop(connection);
    } else if (error == ERROR_MORE_DATA) {
        StartRead(connection);
    } else {
        StartWrite(connection);
    }
}

void CALLBACK WriteDoneRoutine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    CConnection& connection = ConnectionOf(overlapped);
    if (stopping || error != ERROR_SUCCESS) {
        Drop(connection);
        return;
    }
    connection.message.Clear();
    StartRead(connection);
}

// A new instance waiting for its client. ERROR_PIPE_BUSY (every instance
// taken) leaves none until a connection ends; any other failure is returned,
// with the call that failed.
DWORD Listen(const char*& call) {
    for (;;) {
        HANDLE pipe = echo::CreateEchoInstance(pipeName, true);
        if (pipe == INVALID_HANDLE_VALUE) {
            call = "CreateNamedPipeW";
            return GetLastError() == ERROR_PIPE_BUSY ? ERROR_SUCCESS : GetLastError();
        }
        listener = new CConnection;
        listener->pipe = pipe;
        // ConnectNamedPipe resets it, and sets it when a client comes.
        listener->overlapped.hEvent = connectEvent;
        listenerConnectedAtOnce = false;
        if (ConnectNamedPipe(pipe, &listener->overlapped) || GetLastError() == ERROR_IO_PENDING) {
            return ERROR_SUCCESS;
        }
        if (GetLastError() == ERROR_PIPE_CONNECTED) {
            // The client came first, and that sets no event.
            listenerConnectedAtOnce = true;
            call = "SetEvent";
            return SetEvent(connectEvent) ? ERROR_SUCCESS : GetLastError();
        }
        // A client that came and went before the call: the next instance.
        CloseHandle(listener->pipe);
        delete listener;
        listener = nullptr;
    }
}

// The listener's client is in (or went): it becomes a connection, and the
// next instance listens.
DWORD OnConnect(const char*& call) {
    DWORD ignored = 0;
    if (listenerConnectedAtOnce || GetOverlappedResult(listener->pipe, &listener->overlapped, &ignored, FALSE)) {
        connections.push_back(listener);
        ++clients;
        StartRead(*listener);
    } else {
        CloseHandle(listener->pipe);
        delete listener;
    }
    listener = nullptr;
    return Listen(call);
}

// Closing an instance ends its pending operation, and the operation's
// routine still runs, with an error, in the alertable waits here; the
// routine then drops the connection. (CancelIo would reach them too, every
// one having been issued by this thread, but a write whose bytes have begun
// to go out may not be cancellable everywhere: a close ends it.)
void StopServing() {
    stopping = true;
    for (CConnection* connection : connections) {
        CloseHandle(connection->pipe);
        connection->pipe = nullptr;
    }
    while (!connections.empty()) {
        SleepEx(INFINITE, TRUE);
    }
    if (listener != nullptr) {
        DWORD ignored = 0;
        if (!listenerConnectedAtOnce) {
            CancelIo(listener->pipe);
            GetOverlappedResult(listener->pipe, &listener->overlapped, &ignored, TRUE);
        }
        CloseHandle(listener->pipe);
        delete listener;
        listener = nullptr;
    }
}

DWORD Serve() {
    const char* call = "";
    DWORD failed = Listen(call);
    if (failed != ERROR_SUCCESS) {
        echo::ReportError(call, failed);
        return 1;
    }
    echo::Say("listening");
    for (;;) {
        // Without a listener (every instance taken) only a stop or a routine
        // ends the wait; after a routine, one may have freed an instance.
        const HANDLE handles[] = {stopEvent, connectEvent};
        const DWORD count = listener != nullptr ? 2 : 1;
        const DWORD woke = WaitForMultipleObjectsEx(count, handles, FALSE, INFINITE, TRUE);
        if (woke == WAIT_OBJECT_0) {
            StopServing();
            return 0;
        }
        if (woke == WAIT_OBJECT_0 + 1) {
            failed = OnConnect(call);
        } else if (woke == WAIT_IO_COMPLETION) {
            failed = listener == nullptr ? Listen(call) : ERROR_SUCCESS;
        } else {
            echo::ReportLastError("WaitForMultipleObjectsEx");
            StopServing();
            return 1;
        }
        if (failed != ERROR_SUCCESS) {
            echo::ReportError(call, failed);
            StopServing();
            return 1;
        }
    }
}

DWORD WINAPI QuitWatchFunc(LPVOID) {
    echo::WaitForQuitCommand();
    if (!SetEvent(stopEvent)) {
        echo::ReportLastError("SetEvent");
        ExitProcess(1);  // the server would never learn that it should stop
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    pipeName = echo::PipeNameFromCommandLine(argc, argv, "routine_echo_server",
                                             "Echoes every message, on one thread with completion routines,");
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    connectEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent == nullptr || connectEvent == nullptr) {
        echo::ReportLastError("CreateEventW");
        return 1;
    }
    HANDLE watcher = CreateThread(nullptr, 0, QuitWatchFunc, nullptr, 0, nullptr);
    if (watcher == nullptr) {
        echo::ReportLastError("CreateThread");
        return 1;
    }
    CloseHandle(watcher);
    const DWORD result = Serve();
    if (result == 0) {
        echo::Say("stopped after " + std::to_string(clients) + " clients");
    }
    // The watcher may still be reading standard input.
    ExitProcess(result);
}
