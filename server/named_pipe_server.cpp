// The pipe server: the accept loop on its own thread, and the order of
// start-up and shutdown.
#include "named_pipe_server.h"

#include "message_handler.h"
#include "protocol.h"

#include <w32/console.h>

#include <exception>
#include <string>

using w32::CHandle;
using w32::ExWin32Error;

namespace {

// Shortages that pass once handles or memory are given back elsewhere: they
// are waited out like a busy pipe, not taken as the end of serving.
bool IsPassingShortage(DWORD error) {
    return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY ||
           error == ERROR_OUTOFMEMORY || error == ERROR_NO_SYSTEM_RESOURCES;
}

// Writes "Function returned error code: <code>. <call>" for the thread's last
// error, so call it right after the failing call. A line that cannot even be
// built (no memory) is left out rather than ending the connection thread.
void ReportFailure(const std::wstring& call) noexcept {
    try {
        const ExWin32Error failure(call);
        w32::WriteLine(failure.what());
    } catch (const std::exception&) {
    }
}

void ReportResumed(DWORD shortage) noexcept {
    try {
        w32::WriteLine("Serving resumed after error code: " + std::to_string(shortage));
    } catch (const std::exception&) {
    }
}

}  // namespace

CNamedPipeServer::CNamedPipeServer(const std::wstring& pipeName, void* context)
    : pipeName(pipeName),
      maxInstances(protocol::maxInstances),
      outBufferSize(protocol::outBufferSize),
      inBufferSize(protocol::inBufferSize),
      worker(HandleClientMessage, context) {
    ZeroMemory(&connectOverlapped, sizeof connectOverlapped);
    connectOverlapped.hEvent = connectEvent.Get();

    // Proves the parameters before anyone presses s; serving uses fresh instances.
    CHandle probe(CreateInstance());
    if (probe.Get() == INVALID_HANDLE_VALUE) {
        throw ExWin32Error(L"CreateNamedPipeW " + pipeName);
    }
    HANDLE thread = ::CreateThread(nullptr, 0, ConnectionHandlerFunc, this, 0, nullptr);
    if (thread == nullptr) {
        throw ExWin32Error(L"CreateThread ConnectionHandlerFunc");
    }
    connectionThread.Attach(thread);
}

CNamedPipeServer::~CNamedPipeServer() {
    shutdownEvent.SetEvent();
    WaitUntilFinished();
}

void CNamedPipeServer::WaitUntilFinished() {
    if (::WaitForSingleObject(connectionThread.Get(), INFINITE) != WAIT_OBJECT_0) {
        throw ExWin32Error("CNamedPipeServer::WaitUntilFinished");
    }
    worker.WaitUntilFinished();
}

bool CNamedPipeServer::ServingFailed() const {
    DWORD code = ERROR_SUCCESS;
    if (!::GetExitCodeThread(connectionThread.Get(), &code)) {
        throw ExWin32Error("CNamedPipeServer::ServingFailed GetExitCodeThread");
    }
    return code != ERROR_SUCCESS || worker.Failed();
}

HANDLE CNamedPipeServer::CreateInstance() const {
    return ::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                  PIPE_ACCEPT_REMOTE_CLIENTS,
                              maxInstances, outBufferSize, inBufferSize, 0, nullptr);
}

// Failures to signal or to wait for the pool are not caught here: they end
// the process.
DWORD WINAPI CNamedPipeServer::ConnectionHandlerFunc(LPVOID parameter) noexcept {
    CNamedPipeServer& server = *static_cast<CNamedPipeServer*>(parameter);
    // Start is listed first, so that it wins when both are set.
    const HANDLE startOrShutdown[] = {server.startEvent.Get(), server.shutdownEvent.Get()};
    if (::WaitForMultipleObjects(2, startOrShutdown, FALSE, INFINITE) != WAIT_OBJECT_0) {
        server.worker.stopEvent.SetEvent();
        return 0;
    }
    return server.Serve();
}

// Every failure that changes how serving goes is written to the console at
// once. The thread's exit code is the error that ended serving, or that of a
// shortage still lasting at shutdown; 0 when serving ended clean, or because
// the pool stopped by itself (the pool keeps that failure: Failed()).
DWORD CNamedPipeServer::Serve() {
    DWORD lastError = ERROR_SUCCESS;
    DWORD shortage = ERROR_SUCCESS;  // reported when it began, until serving resumes
    const std::wstring createCall = L"CreateNamedPipeW " + pipeName;
    const std::wstring connectCall = L"ConnectNamedPipe " + pipeName;
    // A pool that stopped by itself (one of its threads failed and said so)
    // ends serving like a shutdown: its clients would never be answered.
    const HANDLE shutdownOrPoolStop[] = {shutdownEvent.Get(), worker.stopEvent.Get()};
    // Connect is listed first: a client that came as q was pressed still gets a slot.
    const HANDLE connectOrStop[] = {connectEvent.Get(), shutdownEvent.Get(),
                                    worker.stopEvent.Get()};
    for (;;) {
        if (::WaitForMultipleObjects(2, shutdownOrPoolStop, FALSE, 0) < WAIT_OBJECT_0 + 2) {
            worker.stopEvent.SetEvent();
            worker.WaitUntilFinished();
            worker.CloseAllConnections();
            return lastError != ERROR_SUCCESS ? lastError : shortage;
        }

        CHandle instance(CreateInstance());
        if (instance.Get() == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_PIPE_BUSY) {
                ::Sleep(protocol::retryPauseMs);
            } else if (IsPassingShortage(error)) {
                if (shortage == ERROR_SUCCESS) {
                    ReportFailure(createCall);
                    shortage = error;
                }
                ::Sleep(protocol::retryPauseMs);
            } else {
                ReportFailure(createCall);
                lastError = error;
                shutdownEvent.SetEvent();
            }
            continue;
        }

        if (!::ConnectNamedPipe(instance.Get(), &connectOverlapped)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NO_DATA) {
                // A client opened this instance and closed it again: nothing
                // to serve, and no reason for anyone to stop the server.
                continue;
            }
            if (IsPassingShortage(error)) {
                if (shortage == ERROR_SUCCESS) {
                    ReportFailure(connectCall);
                    shortage = error;
                }
                ::Sleep(protocol::retryPauseMs);
                continue;
            }
            if (error == ERROR_PIPE_CONNECTED) {
                ::SetEvent(connectEvent.Get());
            } else if (error != ERROR_IO_PENDING) {
                ReportFailure(connectCall);
                lastError = error;
                shutdownEvent.SetEvent();
            }
        }
        if (shortage != ERROR_SUCCESS && lastError == ERROR_SUCCESS) {
            ReportResumed(shortage);
            shortage = ERROR_SUCCESS;
        }

        switch (::WaitForMultipleObjects(3, connectOrStop, FALSE, INFINITE)) {
        case WAIT_OBJECT_0:
            // A connect that failed shows up as a failed first read in there.
            try {
                worker.AddClientConnection(instance);
            } catch (const std::exception&) {
                // That client is not served; its instance closes below.
            }
            break;
        case WAIT_OBJECT_0 + 1:
        case WAIT_OBJECT_0 + 2:
            break;
        default:
            lastError = ::GetLastError();
            ReportFailure(L"CNamedPipeServer::ConnectionHandlerFunc WaitForMultipleObjects");
            shutdownEvent.SetEvent();
            break;
        }
    }
}
