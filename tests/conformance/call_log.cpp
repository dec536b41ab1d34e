// The log that the APCs and completion routines of a case write (call_log.h).
#include "call_log.h"

namespace conformance {
namespace {

CallLog* current = nullptr;

}  // namespace

void CALLBACK LogApc(ULONG_PTR letter) {
    current->text += static_cast<char>(letter);
    current->thread = GetCurrentThreadId();
}

void CALLBACK LogRoutine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    current->text += Text("(", error, ",", bytes, ")");
    current->thread = GetCurrentThreadId();
    current->overlapped = overlapped;
}

ScopedCallLog::ScopedCallLog() {
    current = &log;
}

ScopedCallLog::~ScopedCallLog() {
    SleepEx(0, TRUE);
    current = nullptr;
}

std::string ScopedCallLog::Take() {
    std::string taken = log.text;
    log.text.clear();
    return taken;
}

}  // namespace conformance
