// From a pipe's Win32 name to the name of its socket file.
#pragma once

#include "pipe_name.h"

#include <windows.h>

#include <string>

namespace winapi {

// Turns \\.\pipe\NAME into the socket file name, as Windows reads the path:
// '/' is a separator as '\' is, empty and "." components go, ".." takes the
// one before it, and trailing dots (and, at the end, spaces) are dropped;
// ASCII letters are folded to lower case. What is left may hold any
// character: '%', the separator and control characters are written as %XX,
// a code that is no character as %uXXXXXXXX, the rest as UTF-8, so that no
// two names share a file and none is a path. Returns 0; ERROR_PATH_NOT_FOUND
// for a null name; ERROR_INVALID_NAME for one that is empty, too long for a
// socket address or leaves the pipe directory (CreateFileW gets
// ERROR_FILE_NOT_FOUND when it names something beyond); CreateFileW is given
// ERROR_NOT_SUPPORTED for names that are no pipe at all: files are not part
// of this winapi.
DWORD MapPipeName(LPCWSTR name, NameUse use, std::string& fileName);

}  // namespace winapi
