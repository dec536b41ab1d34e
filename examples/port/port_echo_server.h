// An echo server on an I/O completion port: the operations of every pipe
// instance complete into one port, and a few threads take the completions
// as they come, whichever connection each belongs to. One operation per
// connection is in flight at a time (connect, then read and write in turn),
// so a connection is only ever in one thread's hands.
#pragma once

#include "echo_messages.h"

#include <windows.h>

#include <list>
#include <mutex>
#include <string>
#include <vector>

class CPortEchoServer {
public:
    CPortEchoServer() = default;
    // Stops a server still running.
    ~CPortEchoServer();
    CPortEchoServer(const CPortEchoServer&) = delete;
    CPortEchoServer& operator=(const CPortEchoServer&) = delete;

    // Makes the port, the first listening instances and threadCount threads
    // on the pipe `name`. On failure returns false and FailedCall() and
    // Error() say which call failed and how; nothing is left running.
    bool Start(const std::wstring& name, DWORD threadCount);
    // Closes every instance, waits until each one's last operation has come
    // back through the port, then ends the threads and closes the port.
    void Stop();

    const char* FailedCall() const { return failedCall; }
    DWORD Error() const { return error; }
    // Clients connected since the start.
    unsigned Clients();

private:
    enum class Step { Connect, Read, Write };

    struct CConnection {
        OVERLAPPED overlapped{};
        // Null once Stop closed it; the lock keeps Stop's close and a
        // worker's next call on the handle apart.
        std::mutex lock;
        HANDLE pipe = nullptr;
        Step step = Step::Connect;
        bool listening = true;
        echo::CIncomingMessage message;
    };

    static DWORD WINAPI WorkerThreadFunc(LPVOID server);
    DWORD Work();
    void OnCompletion(CConnection& connection, DWORD result, DWORD bytes);
    // Starts the next step; a step that fails at once, or finds the pipe
    // closed, drops the connection.
    void Issue(CConnection& connection, Step step);
    void Drop(CConnection& connection);
    // Creates instances until kListeners wait for clients (or the instance
    // limit is reached). Returns the error of a creation that failed, else 0.
    DWORD TopUpListeners(const char*& call);
    void EndThreads();

    std::wstring name;
    HANDLE port = nullptr;
    HANDLE allGone = nullptr;  // manual-reset: set when stopping leaves no connection
    std::vector<HANDLE> threads;

    std::mutex connectionsLock;  // taken before any connection's lock
    std::list<CConnection*> connections;
    DWORD listening = 0;
    unsigned clients = 0;
    bool stopping = false;

    const char* failedCall = "";
    DWORD error = 0;
};
