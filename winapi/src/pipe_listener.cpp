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
#include <tuple>

#include <fcntl.h>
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

using ListenerKey = std::tuple<dev_t, ino_t, std::string>;
std::mutex registryMutex;
std::map<ListenerKey, std::shared_ptr<PipeListener>>& Registry() {
    static auto* registry = new std::map<ListenerKey, std::shared_ptr<PipeListener>>;
    return *registry;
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

// Pipe file names are in lower case: no pipe is called like these.
std::atomic<unsigned> fileCounter{0};
// A link made under a name of its own before it replaces the pipe's.
std::string BindingName() {
    return "Binding." + std::to_string(::getpid()) + "." + std::to_string(++fileCounter);
}
// This process's socket of one name, listening before the pipe's file name
// links to it, so that a client never finds a file that nobody listens on yet.
std::string SocketName() {
    return "Socket." + std::to_string(::getpid()) + "." + std::to_string(++fileCounter);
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
            finished = true;
            listener->OnHelloGone();
        }
        DWORD ignored;
        IoLoop::Get(ignored)->Remove(this);
    }

    // The instance's stream takes the descriptor over.
    int Release() {
        finished = true;
        listener->OnHelloGone();
        const int taken = fd;
        fd = -1;
        return taken;
    }

    int Fd() const { return fd; }

private:
    int fd;
    const uint32_t peerPid;
    std::shared_ptr<PipeListener> listener;
    char bytes[sizeof(HelloRequest)];
    size_t have = 0;
    bool finished = false;
};

PipeListener::PipeListener(PipeRoot&& dir, std::string name, std::unique_ptr<PipeRegistry> shared)
    : root(std::move(dir)), fileName(std::move(name)), registry(std::move(shared)) {}

PipeListener::~PipeListener() {
    if (listenFd >= 0) {
        ::close(listenFd);
    }
}

DWORD PipeListener::Bind(bool othersHaveInstances) {
    socketName = SocketName();
    sockaddr_un pipeAddress;
    sockaddr_un ownAddress;
    if (!root.AddressOf(fileName, pipeAddress) || !root.AddressOf(socketName, ownAddress)) {
        return ERROR_INVALID_NAME;
    }
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        return ErrorFromErrno(errno);
    }
    ::unlinkat(root.Fd(), socketName.c_str(), 0);  // left by a process of the same id that died
    if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&ownAddress), sizeof ownAddress) != 0) {
        return ErrorFromErrno(errno);
    }
    struct stat st;
    if (::fchmodat(root.Fd(), socketName.c_str(), 0600, 0) != 0 ||
        ::fstatat(root.Fd(), socketName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::listen(listenFd, SOMAXCONN) != 0) {
        const DWORD error = ErrorFromErrno(errno);
        ::unlinkat(root.Fd(), socketName.c_str(), 0);
        return error;
    }
    socketDevice = st.st_dev;
    socketInode = st.st_ino;
    // The pipe's own file name: a second link to this socket, for peers that
    // reach the pipe by its name alone.
    for (int attempt = 0;; ++attempt) {
        if (::linkat(root.Fd(), socketName.c_str(), root.Fd(), fileName.c_str(), 0) == 0) {
            return ERROR_SUCCESS;
        }
        DWORD error = errno != EEXIST || attempt > 0 ? ErrorFromErrno(errno) : RemoveIfStale(fileName);
        if (error == ERROR_ACCESS_DENIED && othersHaveInstances) {
            struct stat found;
            if (::fstatat(root.Fd(), fileName.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(found.st_mode)) {
                return ERROR_SUCCESS;  // the live socket of another process of the name
            }
        }
        if (error != ERROR_SUCCESS) {
            ::unlinkat(root.Fd(), socketName.c_str(), 0);
            return error;
        }
    }
}

DWORD PipeListener::RemoveIfStale(const std::string& file) const {
    sockaddr_un address;
    if (!root.AddressOf(file, address)) {
        return ERROR_INVALID_NAME;
    }
    // Only a socket can be a dead server's: a file, a FIFO, a directory or a
    // link at the name is someone's, and stays.
    struct stat found;
    if (::fstatat(root.Fd(), file.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? static_cast<DWORD>(ERROR_SUCCESS) : ErrorFromErrno(errno);
    }
    if (!S_ISSOCK(found.st_mode)) {
        return ERROR_ACCESS_DENIED;
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return ErrorFromErrno(errno);
    }
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int err = errno;
    ::close(probe);
    if (connected == 0 || err == EAGAIN || err == EINPROGRESS) {
        return ERROR_ACCESS_DENIED;
    }
    if (err != ECONNREFUSED) {
        return ErrorFromErrno(err);
    }
    // The very socket that refused, not whatever has taken its place since.
    struct stat now;
    if (::fstatat(root.Fd(), file.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? static_cast<DWORD>(ERROR_SUCCESS) : ErrorFromErrno(errno);
    }
    if (now.st_dev != found.st_dev || now.st_ino != found.st_ino) {
        return ERROR_ACCESS_DENIED;
    }
    if (::unlinkat(root.Fd(), file.c_str(), 0) != 0 && errno != ENOENT) {
        return ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

void PipeListener::RemoveDeadSocket(SharedSlot& record) const {
    char other[sizeof record.socketName];
    std::memcpy(other, record.socketName, sizeof other);
    other[sizeof other - 1] = '\0';
    if (other[0] != '\0' && socketName != other) {
        RemoveIfStale(other);
    }
    std::memset(record.socketName, 0, sizeof record.socketName);
}

bool PipeListener::HandNameToOtherProcess() {
    for (DWORD i = 0; i < kMaxSlots; ++i) {
        SharedSlot& slot = registry->Slot(static_cast<int>(i));
        if (StateOf(slot.word.load()) == kSlotFree || !registry->SlotAlive(static_cast<int>(i))) {
            continue;
        }
        char other[sizeof slot.socketName];
        std::memcpy(other, slot.socketName, sizeof other);
        other[sizeof other - 1] = '\0';
        if (socketName == other) {
            continue;
        }
        // Replaced in one step, so that the name is never missing meanwhile.
        const std::string binding = BindingName();
        if (::linkat(root.Fd(), other, root.Fd(), binding.c_str(), 0) == 0) {
            if (::renameat(root.Fd(), binding.c_str(), root.Fd(), fileName.c_str()) == 0) {
                return true;
            }
            ::unlinkat(root.Fd(), binding.c_str(), 0);
        }
    }
    return false;
}

void PipeListener::Unbind(bool othersHaveInstances) {
    // Each file only while it is still ours: it may have been replaced.
    struct stat st;
    if (::fstatat(root.Fd(), fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == socketDevice &&
        st.st_ino == socketInode && !(othersHaveInstances && HandNameToOtherProcess())) {
        ::unlinkat(root.Fd(), fileName.c_str(), 0);
    }
    if (::fstatat(root.Fd(), socketName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == socketDevice &&
        st.st_ino == socketInode) {
        ::unlinkat(root.Fd(), socketName.c_str(), 0);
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
    const ListenerKey key{root.Device(), root.Inode(), fileName};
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
    const uint32_t access = (params.inbound ? 1u : 0u) | (params.outbound ? 2u : 0u);
    if (!others && !listener) {
        shared.Reset(params.maxInstances, access);  // the name's first instance sets its rules
    } else if (firstInstance || shared.Shared().access.load() != access) {
        return ERROR_ACCESS_DENIED;  // every instance of a name has the same direction, as on Windows
    }
    const bool fresh = !listener;
    if (fresh) {
        listener = std::make_shared<PipeListener>(std::move(root), fileName, std::move(opened));
        listener->access = access;
        error = listener->Bind(others);
        if (error == ERROR_SUCCESS) {
            error = loop->Add(listener, listener->listenFd, EPOLLIN | EPOLLET);
            if (error != ERROR_SUCCESS) {
                listener->Unbind(others);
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
            listener->Unbind(others);
            loop->Remove(listener.get());
        }
        return slot < 0 ? static_cast<DWORD>(ERROR_PIPE_BUSY) : static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES);
    }
    if (fresh && !others) {
        // Slots named sockets of processes that were killed: those go now.
        for (DWORD i = 0; i < kMaxSlots; ++i) {
            listener->RemoveDeadSocket(shared.Slot(static_cast<int>(i)));
        }
    }
    SharedSlot& record = shared.Slot(slot);
    listener->RemoveDeadSocket(record);
    std::memcpy(record.socketName, listener->socketName.c_str(),
                std::min(listener->socketName.size(), sizeof record.socketName - 1));
    listener->owned[slot] = true;
    listener->instances.push_back(Instance{end.get(), slot});
    end->SetListener(listener, slot);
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
    Registry().erase(ListenerKey{root.Device(), root.Inode(), fileName});
    registry->Lock();
    registry->ReleaseInstancesLock();
    const bool others = registry->OthersHaveInstances();
    Unbind(others);
    if (!others) {
        registry->RemoveFile();
    }
    registry->Unlock();
    DWORD ignored;
    IoLoop::Get(ignored)->Remove(this);
}

void PipeListener::OnIoReady(uint32_t) {
    DWORD ignored;
    IoLoop* loop = IoLoop::Get(ignored);
    for (;;) {
        if (hellos >= kMaxHellos) {
            acceptPaused = true;  // edge-triggered: OnHelloGone takes up the rest
            return;
        }
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
        loop->AddTimer(std::chrono::steady_clock::now() + kHelloTimeout, wait);
    }
}

void PipeListener::OnHelloGone() {
    --hellos;
    if (acceptPaused && hellos < kMaxHellos) {
        acceptPaused = false;
        OnIoReady(0);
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
        return status;
    }
    const int fd = wait.Fd();
    auto stream = std::make_shared<PipeStream>(wait.Release(), std::move(flow), true, end->OutSize());
    DWORD ignored;
    bool started = IoLoop::Get(ignored)->Replace(&wait, stream, fd, PipeStream::EpollEvents()) == ERROR_SUCCESS;
    if (started && PipeStream::StartFlow(stream) != ERROR_SUCCESS) {
        stream->Shutdown(ERROR_NO_SYSTEM_RESOURCES);  // the client sees the pipe end at once
        started = false;
    }
    if (!started) {
        slot.word.store(NextWord(slot.word.load(), kSlotListening));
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
