// The client's side of opening a pipe: claim an instance, connect to its process's socket and say hello.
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
    DWORD maxInstances = 0;  // the name's, from its registry
    FlowLink flow;
};

// Takes the name's instance that has listened longest, in whichever process
// (from the name's registry), and says hello to that process.
// ERROR_FILE_NOT_FOUND when no instance exists, ERROR_PIPE_BUSY when none
// listens, ERROR_ACCESS_DENIED when the pipe's direction refuses `access`.
DWORD ConnectToPipe(const PipeRoot& root, const std::string& fileName, uint16_t access,
                    PipeConnection& connection);

}  // namespace winapi
