// Pipe end states and the transitions of ConnectNamedPipe, DisconnectNamedPipe,
// CancelIo and the closing of the last handle.
#include "pipe_end.h"

#include "pipe_listener.h"

#include <new>

#include <sys/socket.h>
#include <unistd.h>

namespace winapi {
namespace {

// Read once, when the stream arrives: the credentials a Unix socket keeps
// are those of the peer at connect (or listen) time, the process that opened
// or created the pipe.
DWORD PeerPidOf(const PipeStream& stream) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(stream.Fd(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return 0;
    }
    return static_cast<DWORD>(peer.pid);
}

}  // namespace

PipeEnd::PipeEnd(const PipeEndMode& endMode)
    : Waitable(true, true), messageRead(endMode.messageRead),
      state(endMode.server ? State::Listening : State::Connected), mode(endMode) {}

PipeEnd::~PipeEnd() {
    Release();
}

DWORD PipeEnd::StreamForIo(std::shared_ptr<PipeStream>& out) {
    std::lock_guard<std::mutex> lock(mutex);
    switch (state) {
    case State::Connected:
        out = stream;
        return ERROR_SUCCESS;
    case State::Listening:
        return ERROR_PIPE_LISTENING;
    case State::Disconnected:
        return ERROR_PIPE_NOT_CONNECTED;
    case State::Closed:
        break;
    }
    return ERROR_INVALID_HANDLE;  // closed by another thread during the call
}

DWORD PipeEnd::StreamForPeek(std::shared_ptr<PipeStream>& out) {
    // A server end with no client, before its first one or after a
    // disconnect, is no pipe to peek into, as on Windows.
    const DWORD error = StreamForIo(out);
    const bool unconnected = error == ERROR_PIPE_LISTENING || error == ERROR_PIPE_NOT_CONNECTED;
    return unconnected && mode.server ? static_cast<DWORD>(ERROR_BAD_PIPE) : error;
}

void PipeEnd::SetClientStream(std::shared_ptr<PipeStream> connected) {
    peerPid.store(PeerPidOf(*connected), std::memory_order_release);
    std::lock_guard<std::mutex> lock(mutex);
    stream = std::move(connected);
}

void PipeEnd::SetListener(std::shared_ptr<PipeListener> owner) {
    std::lock_guard<std::mutex> lock(mutex);
    listener = std::move(owner);
}

DWORD PipeEnd::Connect(OVERLAPPED* ov, SyncWaiter* waiter) {
    std::shared_ptr<PipeStream> current;
    std::shared_ptr<PipeListener> relisten;
    {
        std::lock_guard<std::mutex> lock(mutex);
        switch (state) {
        case State::Listening:
        case State::Disconnected: {
            Listening* listen = ListeningState();
            if (listen == nullptr) {
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            if (!listen->hasSpare) {
                // After a disconnect: the next client's link, made now.
                FlowLink link;
                const DWORD error = FlowLink::Create(link, listen->sparePeerPage, listen->sparePeerWake);
                if (error != ERROR_SUCCESS) {
                    return error;
                }
                listen->spareFlow = std::move(link);
                listen->hasSpare = true;
            }
            if (state == State::Disconnected) {
                relisten = listener;
            }
            state = State::Listening;
            listen->connectWaits.push_back(ConnectWait{ov, waiter, GetCurrentThreadId()});
            break;
        }
        case State::Closed:
            return ERROR_INVALID_HANDLE;
        case State::Connected:
            current = stream;
            break;
        }
    }
    if (!current) {
        // The listener takes the end's lock after its own.
        if (relisten) {
            relisten->Relisten(this);
        }
        return ERROR_IO_PENDING;
    }
    // The client came first; if it has already gone again, the instance only waits to be disconnected.
    return current->PeerClosed() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
}

DWORD PipeEnd::Disconnect() {
    std::shared_ptr<PipeStream> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        switch (state) {
        case State::Listening:
            return ERROR_PIPE_LISTENING;  // nobody to disconnect; it goes on listening
        case State::Connected:
            dropped = std::move(stream);
            break;
        case State::Disconnected:
            return ERROR_PIPE_NOT_CONNECTED;
        case State::Closed:
            return ERROR_INVALID_HANDLE;
        }
        state = State::Disconnected;
    }
    dropped->Disconnect();
    return ERROR_SUCCESS;
}

size_t PipeEnd::Cancel(const IoMatch& match) {
    std::shared_ptr<PipeStream> current;
    std::vector<ConnectWait> waits;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (listening) {
            std::vector<ConnectWait>& connectWaits = listening->connectWaits;
            for (auto it = connectWaits.begin(); it != connectWaits.end();) {
                if (match.Matches(it->thread, it->ov, it->waiter)) {
                    waits.push_back(*it);
                    it = connectWaits.erase(it);
                } else {
                    ++it;
                }
            }
        }
        current = stream;
    }
    // A cancelled connect leaves the instance listening, as on Windows.
    for (const ConnectWait& wait : waits) {
        CompleteIo(wait.ov, wait.waiter, IoResult{ERROR_OPERATION_ABORTED, 0});
    }
    return waits.size() + (current ? current->CancelPending(ERROR_OPERATION_ABORTED, match) : 0);
}

std::mutex* PipeEnd::TransactLock() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!transactMutex) {
        transactMutex.reset(new (std::nothrow) std::mutex);
    }
    return transactMutex.get();
}

bool PipeEnd::IsFree() {
    return state == State::Listening;
}

DWORD PipeEnd::PrepareFlow() {
    FlowLink link;
    int peerPage = -1;
    int peerWake = -1;
    const DWORD error = FlowLink::Create(link, peerPage, peerWake);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::lock_guard<std::mutex> lock(mutex);
    DropSpare();
    Listening* listen = ListeningState();
    if (listen == nullptr) {
        ::close(peerPage);
        ::close(peerWake);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    listen->spareFlow = std::move(link);
    listen->sparePeerPage = peerPage;
    listen->sparePeerWake = peerWake;
    listen->hasSpare = true;
    return ERROR_SUCCESS;
}

bool PipeEnd::TakeFlow(FlowLink& link, int& peerPage, int& peerWake) {
    if (!listening || !listening->hasSpare) {
        return false;
    }
    link = std::move(listening->spareFlow);
    peerPage = listening->sparePeerPage;
    peerWake = listening->sparePeerWake;
    listening->sparePeerPage = listening->sparePeerWake = -1;
    listening->hasSpare = false;
    return true;
}

PipeEnd::Listening* PipeEnd::ListeningState() {
    if (!listening) {
        listening.reset(new (std::nothrow) Listening);
    }
    return listening.get();
}

void PipeEnd::DropSpare() {
    if (!listening) {
        return;
    }
    for (int* fd : {&listening->sparePeerPage, &listening->sparePeerWake}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    listening->spareFlow = FlowLink();
    listening->hasSpare = false;
}

void PipeEnd::Attach(std::shared_ptr<PipeStream> connected, std::vector<ConnectWait>& done) {
    peerPid.store(PeerPidOf(*connected), std::memory_order_release);
    stream = std::move(connected);
    state = State::Connected;
    if (listening) {
        done.insert(done.end(), listening->connectWaits.begin(), listening->connectWaits.end());
        // A connected end keeps nothing of its listening for the whole connection.
        DropSpare();
        listening.reset();
    }
}

void PipeEnd::Release() {
    // Out of the listener first, so that no client can be attached any more.
    std::shared_ptr<PipeListener> owner;
    {
        std::lock_guard<std::mutex> lock(mutex);
        owner = std::move(listener);
    }
    if (owner) {
        owner->RemoveInstance(this);
    }
    std::shared_ptr<PipeStream> dropped;
    std::vector<ConnectWait> waits;
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = State::Closed;
        dropped = std::move(stream);
        if (listening) {
            waits.swap(listening->connectWaits);
            DropSpare();
            listening.reset();
        }
    }
    // A close is not a cancel: what was pending ends as on a broken pipe.
    // Windows ends a pending connect so too; Wine reports 676 for it instead,
    // and we keep to Windows.
    for (const ConnectWait& wait : waits) {
        CompleteIo(wait.ov, wait.waiter, IoResult{ERROR_BROKEN_PIPE, 0});
    }
    if (dropped) {
        dropped->Shutdown(ERROR_BROKEN_PIPE);
    }
}

void PipeEnd::OnLastHandleClosed() {
    Release();
}

}  // namespace winapi
