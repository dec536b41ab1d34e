// What the APCs and completion routines of a case did as they ran: one text
// in the order they ran, the thread they ran on and the last routine's
// OVERLAPPED. Each case that queues them holds a ScopedCallLog.
#pragma once

#include "conformance.h"

#include <string>

namespace conformance {

struct CallLog {
    std::string text;  // a letter per APC, "(error,bytes)" per routine
    DWORD thread = 0;
    OVERLAPPED* overlapped = nullptr;
};

// Write into the log of the case that runs.
void CALLBACK LogApc(ULONG_PTR letter);
void CALLBACK LogRoutine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped);

// The case's log while it lives; at its end it runs what the case left
// queued to the thread, so that nothing of this case runs in the next.
class ScopedCallLog {
public:
    ScopedCallLog();
    ~ScopedCallLog();
    ScopedCallLog(const ScopedCallLog&) = delete;
    ScopedCallLog& operator=(const ScopedCallLog&) = delete;

    // The text so far, which starts again empty.
    std::string Take();

    CallLog log;
};

}  // namespace conformance
