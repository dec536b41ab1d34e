// Failures of the pool's own calls on demand, for the tests of a pool thread
// that ends through one, and the console lines the pool writes meanwhile.
// The server test binary is linked with --wrap for WaitForMultipleObjects and
// RevertToSelf (tests/CMakeLists.txt); pool_faults.cpp holds the wrappers.
#pragma once

#include <windows.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <string>

namespace pool_faults {

enum class Fault {
    none,
    // The next wait on a whole array of MAXIMUM_WAIT_OBJECTS handles (only the
    // pool waits on that many) is made on a copy whose last slot handle is
    // null: the real wait then fails with ERROR_INVALID_HANDLE.
    invalidSlotHandle,
    // That wait returns an abandoned index at once. Events are never
    // abandoned, so no real wait on the pool's array can produce it.
    abandonedSlot,
    // The next RevertToSelf fails with ERROR_ACCESS_DENIED.
    revertFails,
};

// Set by a test; taken (and reset to none) by the one call it is for.
extern std::atomic<Fault> armed;

// std::cout goes into a string while this lives. Start it before the threads
// that write and read lines() only once they have ended.
class CStdoutCapture {
public:
    CStdoutCapture() : previous(std::cout.rdbuf(captured.rdbuf())) {}
    ~CStdoutCapture() { std::cout.rdbuf(previous); }
    CStdoutCapture(const CStdoutCapture&) = delete;
    CStdoutCapture& operator=(const CStdoutCapture&) = delete;

    std::string lines() const { return captured.str(); }

private:
    std::ostringstream captured;
    std::streambuf* previous;
};

}  // namespace pool_faults
