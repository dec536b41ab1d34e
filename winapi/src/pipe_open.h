// The client's side of opening a pipe: connect to the name's socket and say hello.
#pragma once

#include "pipe_flow.h"
#include "pipe_name.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace winapi {

struct PipeConnection {
    int fd = -1;  // the connected, non-blocking socket, past the hello
    bool messageType = false;
    DWORD writeQuota = 0;  // the server's in-buffer size
    DWORD readQuota = 0;   // the server's out-buffer size
    DWORD maxInstances = 0;
    FlowLink flow;
};

// ERROR_FILE_NOT_FOUND when nobody serves the name, ERROR_PIPE_BUSY when no
// instance is free, ERROR_ACCESS_DENIED when the pipe's direction refuses `access`.
DWORD ConnectToPipe(const PipeRoot& root, const std::string& fileName, uint16_t access,
                    PipeConnection& connection);
// How many instances the name has in the process that serves it.
// ERROR_FILE_NOT_FOUND when nobody serves it any more.
DWORD QueryInstanceCount(const PipeRoot& root, const std::string& fileName, DWORD& count);

}  // namespace winapi
