// FlushFileBuffers on a pipe end: returns once the peer has read everything
// written on it so far.
#include "kernel.h"
#include "pipe_end.h"

#include <algorithm>
#include <chrono>
#include <thread>

using namespace winapi;

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    auto end = LookupAs<PipeEnd>(hFile);
    if (!end) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (!end->CanWrite()) {
        return TRUE;  // nothing of ours can be waiting for the peer
    }
    std::shared_ptr<PipeStream> stream;
    const DWORD error = end->StreamForIo(stream);
    if (error == ERROR_PIPE_LISTENING || error == ERROR_PIPE_NOT_CONNECTED) {
        return TRUE;  // no peer, so nothing unread, as Windows (and Wine) report
    }
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    if (stream->ServerDisconnected()) {
        return Fail(ERROR_PIPE_NOT_CONNECTED);
    }
    // What a gone peer left unread went with it: there is nothing to wait
    // for, and Wine reports success. A peer that goes while we wait fails it.
    if (stream->PeerClosed()) {
        return TRUE;
    }
    const uint64_t written = stream->WrittenBytes();
    // The reader's count lives in the page both ends share and changes with
    // no wake-up for us; a flush is rare, so it is looked at in growing steps.
    auto pause = std::chrono::microseconds(50);
    while (stream->PeerConsumed() < written) {
        // Disconnected meanwhile, by this end's server or by the other end's.
        std::shared_ptr<PipeStream> current;
        const DWORD now = end->StreamForIo(current);
        if (now != ERROR_SUCCESS) {
            return Fail(now);
        }
        if (stream->ServerDisconnected()) {
            return Fail(ERROR_PIPE_NOT_CONNECTED);
        }
        if (stream->PeerClosed()) {
            return Fail(ERROR_BROKEN_PIPE);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
    return TRUE;
}
