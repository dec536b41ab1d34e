// The completion-port echo server.
#include "port_echo_server.h"

#include "echo_pipe.h"

namespace {

// Instances kept waiting for clients, so that clients opening at once find
// one without retrying.
constexpr DWORD kListeners = 4;
// Stop's packet for a thread: no connection has this key.
constexpr ULONG_PTR kQuitKey = 0;

}  // namespace

// Stop sets port back to null, as does a failed Start, so a server that never ran or has already
// stopped is not stopped twice.
CPortEchoServer::~CPortEchoServer() {
    if (port != nullptr) {
        Stop();
    }
}

// Builds the port, the event, the threads and then the first listeners. On failure it records the
// call and its error, and takes down what exists so far. threadCount is both the number of threads
// and the port's concurrency limit.
bool CPortEchoServer::Start(const std::wstring& pipeName, DWORD threadCount) {
    name = pipeName;
    port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, threadCount);
    if (port == nullptr) {
        failedCall = "CreateIoCompletionPort";
        error = GetLastError();
        return false;
    }
    // Manual reset: once the last connection has set it, it stays set, even if Stop begins to wait
    // later.
    allGone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (allGone == nullptr) {
        failedCall = "CreateEventW";
        error = GetLastError();
        CloseHandle(port);
        port = nullptr;
        return false;
    }
    for (DWORD i = 0; i < threadCount; ++i) {
        HANDLE thread = CreateThread(nullptr, 0, WorkerThreadFunc, this, 0, nullptr);
        if (thread == nullptr) {
            failedCall = "CreateThread";
            // Taken before Stop, whose own calls may change the last error. Stop copes with the
            // threads started so far and an empty connection list.
            error = GetLastError();
            Stop();
            return false;
        }
        threads.push_back(thread);
    }
    const char* call = "";
    const DWORD failed = TopUpListeners(call);
    if (failed != 0) {
        failedCall = call;
        error = failed;
        Stop();
        return false;
    }
    return true;
}

// Closes the pipes, waits until the workers have dropped the connections, and only then ends the
// threads: they must still run to take the completions that the closes cause.
void CPortEchoServer::Stop() {
    bool empty = false;
    {
        std::lock_guard<std::mutex> hold(connectionsLock);
        // Set under the lock that TopUpListeners checks it under, so no instance can join the list
        // after this loop.
        stopping = true;
        // Each close ends the instance's pending operation, whose completion
        // still comes through the port and drops the connection.
        for (CConnection* connection : connections) {
            std::lock_guard<std::mutex> holdConnection(connection->lock);
            CloseHandle(connection->pipe);
            // Null tells Issue to start nothing more and Drop not to close the handle a second
            // time.
            connection->pipe = nullptr;
        }
        // Read under the lock: with the list already empty, no later Drop would set allGone and
        // the wait would not end.
        empty = connections.empty();
    }
    // The OVERLAPPEDs may be freed only once the system is done with them.
    if (!empty && WaitForSingleObject(allGone, INFINITE) != WAIT_OBJECT_0) {
        echo::ReportLastError("WaitForSingleObject");
    }
    EndThreads();
    CloseHandle(allGone);
    allGone = nullptr;
    CloseHandle(port);
    port = nullptr;
}

void CPortEchoServer::EndThreads() {
    // One packet per thread, as Work returns after taking one.
    for (size_t i = 0; i < threads.size(); ++i) {
        if (!PostQueuedCompletionStatus(port, 0, kQuitKey, nullptr)) {
            echo::ReportLastError("PostQueuedCompletionStatus");
        }
    }
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    threads.clear();
}

unsigned CPortEchoServer::Clients() {
    std::lock_guard<std::mutex> hold(connectionsLock);
    return clients;
}

DWORD WINAPI CPortEchoServer::WorkerThreadFunc(LPVOID server) {
    return static_cast<CPortEchoServer*>(server)->Work();
}

// Each worker runs this loop. Packets of one connection may reach different threads in turn, so
// its state is kept in the CConnection, not on a thread's stack.
DWORD CPortEchoServer::Work() {
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
        // A failed operation still comes with its OVERLAPPED; none means the
        // port itself failed, or is Stop's packet.
        if (overlapped == nullptr) {
            if (ok && key == kQuitKey) {
                return 0;
            }
            echo::ReportLastError("GetQueuedCompletionStatus");
            return 1;
        }
        // The key is the connection's address, given when TopUpListeners associated its pipe with
        // the port.
        OnCompletion(*reinterpret_cast<CConnection*>(key), ok ? ERROR_SUCCESS : GetLastError(), bytes);
    }
}

// Moves a connection on from the step that has just ended: connect, read until the message is
// whole, write it back, read again. After Issue or Drop the connection may be gone, so neither is
// followed by a use of it.
void CPortEchoServer::OnCompletion(CConnection& connection, DWORD result, DWORD bytes) {
    switch (connection.step) {
    case Step::Connect: {
        if (result != ERROR_SUCCESS && result != ERROR_PIPE_CONNECTED) {
            Drop(connection);  // a client that came and went, or Stop
        } else {
            {
                std::lock_guard<std::mutex> hold(connectionsLock);
                // Done before Issue gives the connection away; Drop lowers the count only while
                // this flag is set.
                connection.listening = false;
                --listening;
                ++clients;
            }
            Issue(connection, Step::Read);
        }
        const char* call = "";
        const DWORD failed = TopUpListeners(call);
        if (failed != 0) {
            echo::ReportError(call, failed);  // the instances left serve on
        }
        return;
    }
    case Step::Read:
        if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) {
            Drop(connection);  // the client has gone
        } else if (!connection.message.Add(bytes)) {
            echo::Say("a message over " + std::to_string(echo::kMaxMessageSize) + " bytes: connection closed");
            Drop(connection);
        } else {
            // A 4097-byte message first ends with ERROR_MORE_DATA and 4096 bytes, so it reads
            // again; the next read succeeds with 1 byte and the whole 4097 are written.
            Issue(connection, result == ERROR_SUCCESS ? Step::Write : Step::Read);
        }
        return;
    case Step::Write:
        if (result != ERROR_SUCCESS) {
            Drop(connection);
        } else {
            connection.message.Clear();
            Issue(connection, Step::Read);
        }
        return;
    }
}

void CPortEchoServer::Issue(CConnection& connection, Step step) {
    DWORD result = ERROR_SUCCESS;
    {
        // Keeps Stop from closing the handle between the null check and the call that uses it.
        std::lock_guard<std::mutex> hold(connection.lock);
        if (connection.pipe == nullptr) {
            result = ERROR_INVALID_HANDLE;
        } else {
            // Set before the call, because its completion may reach another thread before the call
            // returns here.
            connection.step = step;
            ZeroMemory(&connection.overlapped, sizeof connection.overlapped);
            BOOL done = FALSE;
            switch (step) {
            case Step::Connect:
                done = ConnectNamedPipe(connection.pipe, &connection.overlapped);
                break;
            case Step::Read:
                done = ReadFile(connection.pipe, connection.message.Room(), connection.message.RoomSize(),
                                nullptr, &connection.overlapped);
                break;
            case Step::Write:
                // An empty message is written too, as 0 bytes; Room has already sized the buffer,
                // so Data is not null.
                done = WriteFile(connection.pipe, connection.message.Data(), connection.message.Size(), nullptr,
                                 &connection.overlapped);
                break;
            }
            result = done ? ERROR_SUCCESS : GetLastError();
            // A client that opened before ConnectNamedPipe is connected at
            // once, and that queues nothing: the completion is ours to post.
            if (result == ERROR_PIPE_CONNECTED &&
                !PostQueuedCompletionStatus(port, 0, reinterpret_cast<ULONG_PTR>(&connection),
                                            &connection.overlapped)) {
                result = GetLastError();
            }
        }
    }
    // Whatever ended, even at once, with success or ERROR_MORE_DATA comes
    // through the port, maybe already to another thread: the connection is
    // not ours to touch any more.
    if (result == ERROR_SUCCESS || result == ERROR_IO_PENDING || result == ERROR_MORE_DATA ||
        result == ERROR_PIPE_CONNECTED) {
        return;
    }
    Drop(connection);
}

void CPortEchoServer::Drop(CConnection& connection) {
    {
        std::lock_guard<std::mutex> hold(connectionsLock);
        connections.remove(&connection);
        if (connection.listening) {
            --listening;
        }
        // Checked under the same lock as Stop's look at the list, so either Stop sees it empty or
        // this sets the event.
        if (stopping && connections.empty() && !SetEvent(allGone)) {
            echo::ReportLastError("SetEvent");
        }
    }
    // Out of the list, nobody else can reach it.
    if (connection.pipe != nullptr) {
        CloseHandle(connection.pipe);
    }
    delete &connection;
}

// Adds instances until kListeners are waiting or kMaxInstances exist: with 62 clients connected,
// at most 2 listen. Returns 0 or the error, with the failed call's name in call.
DWORD CPortEchoServer::TopUpListeners(const char*& call) {
    for (;;) {
        CConnection* connection = nullptr;
        {
            std::lock_guard<std::mutex> hold(connectionsLock);
            if (stopping || listening >= kListeners || connections.size() >= echo::kMaxInstances) {
                return 0;
            }
            // Created under the lock, so two workers cannot both pass the check above and exceed
            // the limits.
            HANDLE pipe = echo::CreateEchoInstance(name, true);
            if (pipe == INVALID_HANDLE_VALUE) {
                call = "CreateNamedPipeW";
                return GetLastError();
            }
            connection = new CConnection;
            connection->pipe = pipe;
            if (CreateIoCompletionPort(pipe, port, reinterpret_cast<ULONG_PTR>(connection), 0) == nullptr) {
                const DWORD failed = GetLastError();
                CloseHandle(pipe);
                delete connection;
                call = "CreateIoCompletionPort";
                return failed;
            }
            // Listed before its first operation, so that Stop can find it and Drop can remove it.
            connections.push_back(connection);
            ++listening;
        }
        // Outside the lock, since Issue may call Drop, which takes connectionsLock itself and
        // would deadlock.
        Issue(*connection, Step::Connect);
    }
}
