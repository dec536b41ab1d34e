// The pipe server: accepts clients one pipe instance at a time and hands
// each to the worker pool, steered by the console's start and shutdown events.
#pragma once

#include "named_pipe_worker.h"

#include <w32/handles.h>

#include <windows.h>

#include <string>

class CNamedPipeServer {
public:
    // Starts the pool and the connection thread, which waits for startEvent
    // or shutdownEvent. context is passed on to every handler call.
    CNamedPipeServer(const std::wstring& pipeName, void* context);
    // Shuts down and waits for every thread; a failure there ends the process.
    ~CNamedPipeServer();
    CNamedPipeServer(const CNamedPipeServer&) = delete;
    CNamedPipeServer& operator=(const CNamedPipeServer&) = delete;

    // Returns once the connection thread and then the pool threads have ended.
    void WaitUntilFinished();
    // After WaitUntilFinished: true when serving ended through a failure (or
    // a shortage still lasting), which the connection thread has reported,
    // or a pool thread ended through one, which that thread has reported.
    bool ServingFailed() const;

    static DWORD WINAPI ConnectionHandlerFunc(LPVOID parameter) noexcept;

    std::wstring pipeName;
    DWORD maxInstances;
    DWORD outBufferSize;
    DWORD inBufferSize;
    w32::CHandle connectionThread;
    OVERLAPPED connectOverlapped;  // for every ConnectNamedPipe; hEvent is connectEvent
    w32::CAutoResetEvent connectEvent;
    w32::CAutoResetEvent startEvent;
    w32::CManualResetEvent shutdownEvent;  // never reset
    CNamedPipeWorker worker;

private:
    HANDLE CreateInstance() const;
    // The loop between start and shutdown; returns the thread's exit code.
    DWORD Serve();
};
