// The worker pool under test: CNamedPipeWorker with a handler that answers
// every request at once, filled by an accept loop like the server's.
#pragma once

#include "named_pipe_worker.h"

#include <string>

class CPoolEchoServer {
public:
    CPoolEchoServer();

    // Creates one instance at a time, waits for its client and hands it to
    // the pool, count times.
    void AcceptClients(const std::wstring& name, unsigned count, DWORD timeoutMs);

private:
    CNamedPipeWorker worker;
};
