// The client's side of opening a pipe: connect to the name's socket and say hello.
#pragma once

#include "pipe_name.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace winapi {

// On success `fd` is the connected, non-blocking socket, past the hello.
// ERROR_FILE_NOT_FOUND when nobody serves the name, ERROR_PIPE_BUSY when no
// instance is free, ERROR_ACCESS_DENIED when the pipe's direction refuses `access`.
DWORD ConnectToPipe(const PipeRoot& root, const std::string& fileName, uint16_t access, int& fd,
                    bool& messageType);

}  // namespace winapi
