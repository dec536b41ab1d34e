// The conformance program's shared pieces: the shape of the case table, how a
// case reports a mismatch, and the helpers (owned handles, overlapped
// operations, helper threads) that let a failed case clean up after itself.
// Plain Win32 and the C++ standard library only.
#pragma once

#include <windows.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace conformance {

// Empty when the case passed, else what was expected and what came.
using CaseResult = std::string;

struct Case {
    const char* name;
    CaseResult (*run)();
    // What Windows documents here that Wine does not do. Such a case must
    // pass natively; under Wine a failure is reported as this departure and
    // not counted, so that the case still runs and shows what Wine does.
    const char* wineDeparts = nullptr;
};

// True when the Windows build runs under Wine.
bool UnderWine();

std::vector<Case> PipeCases();
std::vector<Case> PipeEndCases();
std::vector<Case> CodeCases();
std::vector<Case> FlowCases();
std::vector<Case> SyncCases();
std::vector<Case> ThreadCases();
std::vector<Case> HeapCases();
std::vector<Case> PortCases();
std::vector<Case> PortAlertCases();
std::vector<Case> CancelCases();
std::vector<Case> InstanceCases();
std::vector<Case> ProcessCases();
std::vector<Case> WaitCases();
std::vector<Case> PipeInfoCases();
std::vector<Case> PipeCallCases();
std::vector<Case> AnonymousPipeCases();
std::vector<Case> TransactCases();

// The second process of the process cases: started with an argument that
// IsChildArgument recognizes, it runs ChildMain instead of the table.
bool IsChildArgument(const char* argument);
int ChildMain(const char* argument);
std::vector<Case> EventCases();
std::vector<Case> ApcCases();
std::vector<Case> IoRoutineCases();
std::vector<Case> PipeWaitCases();
std::vector<Case> ResultCases();
std::vector<Case> CompletionCases();
std::vector<Case> DataCases();
std::vector<Case> NameCases();

// Every wait in a case gives up after this long, so that a broken platform
// fails the case instead of hanging the run.
const DWORD kTimeoutMs = 5000;

template <typename... Parts>
std::string Text(const Parts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

// Numbers are compared and printed as signed 64-bit values, so that DWORD,
// BOOL, size_t and the error constants (long on Windows) mix without surprises.
inline std::string Mismatch(const std::string& what, long long expected, long long got) {
    return Text(what, ": expected ", expected, ", got ", got);
}

#define EXPECT_EQ(what, expected, actual)                                          \
    do {                                                                           \
        const long long expected_ = static_cast<long long>(expected);              \
        const long long actual_ = static_cast<long long>(actual);                  \
        if (expected_ != actual_) return ::conformance::Mismatch((what), expected_, actual_); \
    } while (0)

#define EXPECT_TRUE(what, condition)      \
    do {                                  \
        if (!(condition)) return (what);  \
    } while (0)

#define RETURN_IF_FAILED(expression)                       \
    do {                                                   \
        std::string failure_ = (expression);               \
        if (!failure_.empty()) return failure_;            \
    } while (0)

// Ends the whole run with a FAIL line for the current case; for the one
// situation a case cannot clean up after (a helper thread that never ends).
[[noreturn]] void AbortRun(const std::string& why);

using Bytes = std::vector<BYTE>;

// An ASCII text as the programs put it on the wire: UTF-16LE and one NUL.
Bytes WireText(const std::string& ascii);
// size bytes that differ from one seed to the next.
Bytes Pattern(size_t size, unsigned seed);

// The last error of a call that returned result: 0 when it succeeded.
inline DWORD ErrorUnless(bool succeeded) {
    return succeeded ? 0 : GetLastError();
}

// Closes its handle when it goes; null and INVALID_HANDLE_VALUE are "none".
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle = nullptr) : handle(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : handle(other.Release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { Close(); }

    bool Valid() const { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return handle; }
    HANDLE Release();
    void Close();

private:
    HANDLE handle;
};

OwnedHandle NewEvent(bool manualReset, bool signalled);

// True when the handle is signalled within ms (0: right now). Consumes an
// auto-reset event's signal, like any wait.
bool IsSignalled(HANDLE handle, DWORD ms = 0);

// Polls condition every millisecond until it holds or ms pass.
bool WaitUntil(const std::function<bool()>& condition, DWORD ms = kTimeoutMs);

// One overlapped operation with an event of its own, manual-reset unless
// asked for an auto-reset one (as ashgrove's slots have). The
// OVERLAPPED and the buffer live on the heap and are left allocated if the
// platform never completes the operation, so that nothing writes into freed
// memory; the destructor cancels and waits for an operation still pending.
class AsyncIo {
public:
    explicit AsyncIo(DWORD bufferSize = 2048, bool autoReset = false);
    ~AsyncIo();
    AsyncIo(const AsyncIo&) = delete;
    AsyncIo& operator=(const AsyncIo&) = delete;

    // Each returns the call's outcome: 0 when it returned TRUE, else its last
    // error (ERROR_IO_PENDING while the operation runs on).
    DWORD StartRead(HANDLE file, DWORD bytes);
    DWORD StartWrite(HANDLE file, const Bytes& data);
    DWORD StartConnect(HANDLE pipe);

    // Waits up to kTimeoutMs for the event, then takes the result with
    // GetOverlappedResult without waiting. Returns a failure text when the
    // event stays unsignalled.
    std::string Finish(DWORD& error, DWORD& bytes);
    // The outcome of an operation whose Start returned startResult: that
    // result, or the completed one when it was pending. error is set either way.
    std::string Outcome(DWORD startResult, DWORD& error, DWORD& bytes);

    HANDLE Event() const { return event; }
    OVERLAPPED* Overlapped();
    Bytes Received(DWORD count) const;

private:
    struct Record;
    Record* record;
    HANDLE event;
    HANDLE file = nullptr;
    bool mayBePending = false;
};

// A helper thread running body. The body may use the case's locals, so the
// destructor waits for it; one that does not end in time aborts the run.
class HelperThread {
public:
    explicit HelperThread(std::function<DWORD()> body);
    ~HelperThread();
    HelperThread(const HelperThread&) = delete;
    HelperThread& operator=(const HelperThread&) = delete;

    bool Started() const { return handle.Valid(); }
    HANDLE Handle() const { return handle.Get(); }
    // True when the thread ended within ms.
    bool Join(DWORD ms = kTimeoutMs);
    DWORD ExitCode() const;

private:
    OwnedHandle handle;
};

}  // namespace conformance
