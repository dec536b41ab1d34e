// Keeps the thread's last error across cleanup and message building, so that
// a caller about to read GetLastError still sees the failing call's code.
#pragma once

#include <windows.h>

namespace w32 {

class CLastErrorKeeper {
public:
    CLastErrorKeeper() : saved(::GetLastError()) {}
    explicit CLastErrorKeeper(DWORD code) : saved(code) {}
    ~CLastErrorKeeper() { ::SetLastError(saved); }
    CLastErrorKeeper(const CLastErrorKeeper&) = delete;
    CLastErrorKeeper& operator=(const CLastErrorKeeper&) = delete;

private:
    DWORD saved;
};

}  // namespace w32
