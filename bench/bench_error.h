// The one failure type of the benchmarks: its text names the call that
// failed and, for a Win32 call, the Windows error code.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>

class BenchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws BenchError "<call> failed with Windows error <code>" for the
// thread's last error, read before anything else can change it.
[[noreturn]] inline void ThrowLastError(const std::string& call) {
    const DWORD code = ::GetLastError();
    throw BenchError(call + " failed with Windows error " + std::to_string(code));
}
