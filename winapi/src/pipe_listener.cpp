// This process's part of each pipe name it serves: its socket and its
// instances' slots in the name's registry, the hello handshake on the I/O
// thread, and the process-wide map of the names it serves.
#include "pipe_listener.h"

#include "kernel.h"
#include "pipe_end.h"
#include "pipe_stream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace winapi {
namespace {

// A client that has not said hello by then is dropped; it never held an instance.
constexpr auto kHelloTimeout = std::chrono::milliseconds(1000);
// At most this many clients between accept and hello; the others wait in the
// socket's backlog, where they cost no descriptor.
constexpr int kMaxHellos = 64;
// How often a listener checks that its files in the pipe directory are still its own.
constexpr auto kKeepInterval = std::chrono::milliseconds(500);

// By the pipe directory's path and the pipe's file name: a directory made
// again at the path is the same namespace.
using ListenerKey = std::pair<std::string, std::string>;
std::mutex registryMutex;
std::map<ListenerKey, std::shared_ptr<PipeListener>>& Registry() {
    static auto* registry = new std::map<ListenerKey, std::shared_ptr<PipeListener>>;
    return *registry;
}

// Looks after the files of every name this process serves.
void KeepNamesFunc() {
    pthread_setname_np(pthread_self(), "winapi names");
    for (;;) {
        std::this_thread::sleep_for(kKeepInterval);
        std::lock_guard<std::mutex> lock(registryMutex);
        for (auto& [key, listener] : Registry()) {
            listener->KeepName();
        }
    }
}

// False when the client is gone already (a fresh socket always has room for
// it). An OK answer carries the quotas and the client's flow descriptors.
bool SendReply(int fd, uint8_t status, uint8_t flags, const PipeEnd* end = nullptr, int peerPage = -1,
               int peerWake = -1) {
    HelloReply reply{kPipeMagic, kPipeVersion, status, flags, 0, 0};
    iovec part{&reply, sizeof reply};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    if (end != nullptr) {
        reply.inQuota = end->InSize();
        reply.outQuota = end->OutSize();
        const int fds[2] = {peerPage, peerWake};
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof fds);
        std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    }
    return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply);
}

// registryMutex held. A keeper that cannot be started now is tried again
// with the next instance; the pipe works without it until then.
void StartKeeper() {
    static bool started = false;
    if (!started) {
        try {
            std::thread(KeepNamesFunc).detach();
            started = true;
        } catch (const std::system_error&) {
        }
    }
}

}  // namespace

constexpr uint8_t kNoReply = 0xFF;  // close without an answer

// A client between accept and its hello.
class HelloWait : public IoSource, public std::enable_shared_from_this<HelloWait> {
public:
    HelloWait(int socket, uint32_t peer, std::shared_ptr<PipeListener> owner)
        : fd(socket), peerPid(peer), listener(std::move(owner)) {}
    ~HelloWait() override {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    void OnIoReady(uint32_t) override {
        if (finished) {
            return;
        }
        const ssize_t n = ::recv(fd, bytes + have, sizeof bytes - have, MSG_DONTWAIT);
        if (n > 0) {
            have += static_cast<size_t>(n);
            if (have == sizeof bytes) {
                HelloRequest hello;
                std::memcpy(&hello, bytes, sizeof hello);
                listener->OnHello(shared_from_this(), hello, peerPid);
            }
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            Drop();
        }
    }

    void OnTimer() override {
        if (!finished) {
            Drop();
        }
    }

    // Closes the connection (the descriptor goes with the last reference).
    void Drop() {
        if (!finished) {
            End();
        }
        DWORD ignored;
        IoLoop::Get(ignored)->Remove(this);
    }

    // The instance's stream takes the descriptor over.
    int Release() {
        End();
        const int taken = fd;
        fd = -1;
        return taken;
    }

    void SetTimer(const IoLoop::TimerId& id) { timer = id; }

    int Fd() const { return fd; }
    uint32_t PeerPid() const { return peerPid; }

private:
    int fd;
    const uint32_t peerPid;
    // Answered or given up: the time-out's timer goes with it, so that this
    // object's memory is freed now and not when the timer would be due.
    void End() {
        finished = true;
        DWORD ignored;
        IoLoop::Get(ignored)->CancelTimer(timer);
        listener->OnHelloGone();
    }

    std::shared_ptr<PipeListener> listener;
    IoLoop::TimerId timer;
    char bytes[sizeof(HelloRequest)];
    size_t have = 0;
    bool finished = false;
};

PipeListener::PipeListener(PipeRoot&& dir, std::string name, std::unique_ptr<PipeRegistry> shared,
                           const PipeParams& params)
    : root(std::move(dir)), rootPath(PipeRootPath()), fileName(std::move(name)), registry(std::move(shared)),
      access(params.Access()), maxInstances(params.maxInstances), defaultTimeout(params.defaultTimeout) {}

ListenSocket::~ListenSocket() {
    ::close(fd);
}

void ListenSocket::OnIoReady(uint32_t) {
    if (auto owner = listener.lock()) {
        owner->Accept(shared_from_this());
    }
}

DWORD PipeListener::AddInstance(PipeRoot&& root, const std::string& fileName, const PipeParams& params,
                                bool firstInstance, const std::shared_ptr<PipeEnd>& end) {
    DWORD error;
    IoLoop* loop = IoLoop::Get(error);
    if (loop == nullptr) {
        return error;
    }
    std::lock_guard<std::mutex> registryLock(registryMutex);
    StartKeeper();
    const ListenerKey key{PipeRootPath(), fileName};
    auto found = Registry().find(key);
    std::shared_ptr<PipeListener> listener = found != Registry().end() ? found->second : nullptr;
    std::unique_ptr<PipeRegistry> opened;
    if (listener) {
        listener->registry->Lock();
    } else {
        error = PipeRegistry::OpenLocked(root, fileName, opened);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    PipeRegistry& shared = listener ? *listener->registry : *opened;
    struct Unlock {
        PipeRegistry& registry;
        ~Unlock() { registry.Unlock(); }
    } unlock{shared};

    const bool others = shared.OthersHaveInstances();
    if (!others && !listener) {
        shared.Reset(params.maxInstances, params.Access(), params.defaultTimeout);  // the name's first instance sets its rules
    } else if (firstInstance || shared.Shared().access.load() != params.Access()) {
        return ERROR_ACCESS_DENIED;  // every instance of a name has the same direction, as on Windows
    }
    const bool fresh = !listener;
    if (fresh) {
        listener = std::make_shared<PipeListener>(std::move(root), fileName, std::move(opened), params);
        error = listener->Bind(others);
        if (error == ERROR_SUCCESS) {
            error = loop->Add(listener->bound.socket, listener->bound.socket->fd, EPOLLIN | EPOLLET);
            if (error != ERROR_SUCCESS) {
                listener->Unbind(listener->root, listener->bound, others);
            }
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    std::lock_guard<std::mutex> lock(listener->mutex);
    const int slot = shared.TakeSlot(listener->owned);
    if (slot < 0 || (fresh && !shared.HoldInstancesLock())) {
        if (fresh) {
            listener->Unbind(listener->root, listener->bound, others);
            loop->Remove(listener->bound.socket.get());
        }
        return slot < 0 ? static_cast<DWORD>(ERROR_PIPE_BUSY) : static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES);
    }
    if (fresh && !others) {
        // Slots named sockets of processes that were killed: those go now.
        for (DWORD i = 0; i < kMaxSlots; ++i) {
            listener->RemoveDeadSocket(shared.Slot(static_cast<int>(i)));
        }
    }
    listener->RemoveDeadSocket(shared.Slot(slot));
    shared.SetSocketName(slot, listener->bound.name);
    listener->owned[slot] = true;
    listener->instances.push_back(Instance{end.get(), slot});
    end->SetListener(listener);
    shared.SetListening(slot);  // a new instance listens at once, as on Windows
    if (fresh) {
        Registry().emplace(key, std::move(listener));
    }
    return ERROR_SUCCESS;
}

void PipeListener::RemoveInstance(PipeEnd* end) {
    std::shared_ptr<PipeListener> keep = shared_from_this();
    std::lock_guard<std::mutex> registryLock(registryMutex);
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = instances.begin(); it != instances.end(); ++it) {
        if (it->end == end) {
            registry->ReleaseSlot(it->slot);
            owned[it->slot] = false;
            instances.erase(it);
            break;
        }
    }
    if (!instances.empty() || closed) {
        return;
    }
    closed = true;
    Registry().erase(ListenerKey{rootPath, fileName});
    registry->Lock();
    registry->ReleaseInstancesLock();
    const bool others = registry->OthersHaveInstances();
    Unbind(root, bound, others);
    if (!others) {
        registry->RemoveFile();
    }
    registry->Unlock();
    DWORD ignored;
    IoLoop::Get(ignored)->Remove(bound.socket.get());
}

void PipeListener::Relisten(PipeEnd* end) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Instance& instance : instances) {
        if (instance.end == end) {
            std::lock_guard<std::mutex> endLock(end->Lock());
            if (end->IsFree()) {
                registry->SetListening(instance.slot);
            }
            return;
        }
    }
}

void PipeListener::Accept(const std::shared_ptr<ListenSocket>& socket) {
    DWORD ignored;
    IoLoop* loop = IoLoop::Get(ignored);
    for (;;) {
        if (hellos >= kMaxHellos) {
            paused = socket;  // edge-triggered: OnHelloGone takes up the rest
            return;
        }
        const int fd = ::accept4(socket->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // drained; or out of descriptors, and the next client retries
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        const bool sameUser = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                              peer.uid == ::geteuid();
        if (!sameUser) {
            ::close(fd);
            continue;
        }
        auto wait = std::make_shared<HelloWait>(fd, static_cast<uint32_t>(peer.pid), shared_from_this());
        if (loop->Add(wait, fd, EPOLLIN | EPOLLRDHUP) != ERROR_SUCCESS) {
            continue;  // the wait closes the descriptor
        }
        ++hellos;
        wait->SetTimer(loop->AddTimer(std::chrono::steady_clock::now() + kHelloTimeout, wait));
    }
}

void PipeListener::OnHelloGone() {
    --hellos;
    if (paused && hellos < kMaxHellos) {
        std::shared_ptr<ListenSocket> resumed = std::move(paused);
        paused.reset();
        Accept(resumed);
    }
}

uint8_t PipeListener::Answer(const HelloRequest& hello) const {
    const bool readRefused = (hello.access & kAccessRead) != 0 && (access & 2u) == 0;
    const bool writeRefused = (hello.access & kAccessWrite) != 0 && (access & 1u) == 0;
    return readRefused || writeRefused ? kHelloDenied : kHelloOk;
}

uint8_t PipeListener::AttachTo(const Instance& instance, uint64_t word, HelloWait& wait,
                               std::vector<PipeEnd::ConnectWait>& connected) {
    PipeEnd* end = instance.end;
    std::lock_guard<std::mutex> endLock(end->Lock());
    SharedSlot& slot = registry->Slot(instance.slot);
    if (!end->IsFree() || !slot.word.compare_exchange_strong(word, NextWord(word, kSlotBusy))) {
        return kHelloBusy;
    }
    FlowLink flow;
    int peerPage = -1;
    int peerWake = -1;
    uint8_t status = kHelloOk;
    if (!end->TakeFlow(flow, peerPage, peerWake) &&
        FlowLink::Create(flow, peerPage, peerWake) != ERROR_SUCCESS) {
        status = kHelloBusy;  // out of resources for now: to the client no instance is free
    } else {
        const uint8_t flags = end->MessageType() ? kHelloMessageType : 0;
        const bool sent = SendReply(wait.Fd(), kHelloOk, flags, end, peerPage, peerWake);
        ::close(peerPage);
        ::close(peerWake);
        if (!sent) {
            status = kNoReply;  // the client is gone already: it costs no instance
        }
    }
    if (status != kHelloOk) {
        // Still listening, in its place in the order.
        slot.word.store(NextWord(slot.word.load(), kSlotListening));
        registry->NoteListening();
        return status;
    }
    const int fd = wait.Fd();
    auto stream = std::make_shared<PipeStream>(wait.Release(), std::move(flow), true, end->OutSize());
    DWORD ignored;
    bool started = IoLoop::Get(ignored)->Replace(&wait, stream, fd, PipeStream::EpollEvents()) == ERROR_SUCCESS;
    // A client in another process never looks for the stream in this one.
    const bool clientHere = wait.PeerPid() == static_cast<uint32_t>(::getpid());
    if (started && PipeStream::StartFlow(stream, clientHere) != ERROR_SUCCESS) {
        stream->Shutdown(ERROR_NO_SYSTEM_RESOURCES);  // the client sees the pipe end at once
        started = false;
    }
    if (!started) {
        slot.word.store(NextWord(slot.word.load(), kSlotListening));
        registry->NoteListening();
        return kNoReply;
    }
    end->Attach(std::move(stream), connected);
    return kHelloOk;
}

uint8_t PipeListener::AttachClaimed(HelloWait& wait, uint32_t peerPid, std::vector<PipeEnd::ConnectWait>& connected) {
    const Instance* oldest = nullptr;
    uint64_t oldestWord = 0;
    uint64_t oldestSince = 0;
    for (const Instance& instance : instances) {
        SharedSlot& slot = registry->Slot(instance.slot);
        const uint64_t word = slot.word.load();
        if (StateOf(word) == kSlotClaimed && ClaimantOf(word) == (peerPid & 0xFFFFFF)) {
            const uint8_t status = AttachTo(instance, word, wait, connected);
            if (status != kHelloBusy) {
                return status;
            }
        } else if (StateOf(word) == kSlotListening) {
            const uint64_t since = slot.listeningSince.load();
            if (oldest == nullptr || since < oldestSince) {
                oldest = &instance;
                oldestWord = word;
                oldestSince = since;
            }
        }
    }
    return oldest != nullptr ? AttachTo(*oldest, oldestWord, wait, connected) : static_cast<uint8_t>(kHelloBusy);
}

void PipeListener::OnHello(const std::shared_ptr<HelloWait>& wait, const HelloRequest& hello, uint32_t peerPid) {
    if (hello.magic != kPipeMagic || hello.version != kPipeVersion ||
        (hello.access & ~(kAccessRead | kAccessWrite)) != 0) {
        wait->Drop();
        return;
    }
    std::vector<PipeEnd::ConnectWait> connected;
    uint8_t status;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A name that has just lost its last instance here answers nothing:
        // to the client that is "no such pipe", as for any later one.
        status = closed ? kNoReply : Answer(hello);
        if (status == kHelloOk) {
            status = AttachClaimed(*wait, peerPid, connected);
        }
    }
    if (status != kHelloOk) {
        if (status != kNoReply) {
            SendReply(wait->Fd(), status, 0);  // the client learns why, if it still listens
        }
        wait->Drop();
        return;
    }
    for (const PipeEnd::ConnectWait& done : connected) {
        CompleteIo(done.ov, done.waiter, IoResult{ERROR_SUCCESS, 0});
    }
}

}  // namespace winapi
