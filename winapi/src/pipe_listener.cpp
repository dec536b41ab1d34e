// Listening sockets per pipe name, the hello handshake on the I/O thread, and
// the process-wide registry of names this process serves.
#include "pipe_listener.h"

#include "kernel.h"
#include "pipe_end.h"
#include "pipe_stream.h"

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
bool SendReply(int fd, uint8_t status, uint8_t flags, uint32_t instances, const PipeEnd* end = nullptr,
               int peerPage = -1, int peerWake = -1) {
    HelloReply reply{kPipeMagic, kPipeVersion, status, flags, 0, 0, 0, instances};
    iovec part{&reply, sizeof reply};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    if (end != nullptr) {
        reply.inQuota = end->InSize();
        reply.outQuota = end->OutSize();
        reply.maxInstances = end->MaxInstances();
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

// The socket listens under a name of its own before it gets the pipe's, so a
// client never finds a file that nobody listens on yet. Pipe file names are in
// lower case: no pipe is called this.
std::string BindingName() {
    static std::atomic<unsigned> counter{0};
    return "Binding." + std::to_string(::getpid()) + "." + std::to_string(++counter);
}

}  // namespace

constexpr uint8_t kNoReply = 0xFF;  // close without an answer

// A client between accept and its hello.
class HelloWait : public IoSource, public std::enable_shared_from_this<HelloWait> {
public:
    HelloWait(int socket, std::shared_ptr<PipeListener> owner) : fd(socket), listener(std::move(owner)) {}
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
                listener->OnHello(shared_from_this(), hello);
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
    std::shared_ptr<PipeListener> listener;
    char bytes[sizeof(HelloRequest)];
    size_t have = 0;
    bool finished = false;
};

PipeListener::PipeListener(PipeRoot&& dir, std::string name, const PipeParams& p)
    : root(std::move(dir)), fileName(std::move(name)), params(p) {}

PipeListener::~PipeListener() {
    if (listenFd >= 0) {
        ::close(listenFd);
    }
}

DWORD PipeListener::Bind() {
    const std::string binding = BindingName();
    sockaddr_un pipeAddress;
    sockaddr_un bindingAddress;
    if (!root.AddressOf(fileName, pipeAddress) || !root.AddressOf(binding, bindingAddress)) {
        return ERROR_INVALID_NAME;
    }
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        return ErrorFromErrno(errno);
    }
    ::unlinkat(root.Fd(), binding.c_str(), 0);  // left by a process of the same id that died
    if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&bindingAddress), sizeof bindingAddress) != 0) {
        return ErrorFromErrno(errno);
    }
    const DWORD error = Publish(binding, pipeAddress);
    ::unlinkat(root.Fd(), binding.c_str(), 0);
    return error;
}

DWORD PipeListener::Publish(const std::string& binding, const sockaddr_un& pipeAddress) {
    struct stat st;
    if (::fchmodat(root.Fd(), binding.c_str(), 0600, 0) != 0 ||
        ::fstatat(root.Fd(), binding.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::listen(listenFd, SOMAXCONN) != 0) {
        return ErrorFromErrno(errno);
    }
    socketDevice = st.st_dev;
    socketInode = st.st_ino;
    for (int attempt = 0;; ++attempt) {
        if (::linkat(root.Fd(), binding.c_str(), root.Fd(), fileName.c_str(), 0) == 0) {
            return ERROR_SUCCESS;
        }
        if (errno != EEXIST || attempt > 0) {
            return ErrorFromErrno(errno);
        }
        const DWORD error = RemoveIfStale(pipeAddress);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
}

DWORD PipeListener::RemoveIfStale(const sockaddr_un& pipeAddress) const {
    // Only a socket can be a dead server's: a file, a FIFO, a directory or a
    // link at the name is someone's, and stays.
    struct stat found;
    if (::fstatat(root.Fd(), fileName.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? static_cast<DWORD>(ERROR_SUCCESS) : ErrorFromErrno(errno);
    }
    if (!S_ISSOCK(found.st_mode)) {
        return ERROR_ACCESS_DENIED;
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return ErrorFromErrno(errno);
    }
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&pipeAddress), sizeof pipeAddress);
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
    if (::fstatat(root.Fd(), fileName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? static_cast<DWORD>(ERROR_SUCCESS) : ErrorFromErrno(errno);
    }
    if (now.st_dev != found.st_dev || now.st_ino != found.st_ino) {
        return ERROR_ACCESS_DENIED;
    }
    if (::unlinkat(root.Fd(), fileName.c_str(), 0) != 0 && errno != ENOENT) {
        return ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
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
    if (found != Registry().end()) {
        PipeListener& listener = *found->second;
        std::lock_guard<std::mutex> lock(listener.mutex);
        // Every instance of a name has the same direction and type, as on Windows.
        if (firstInstance || listener.params.inbound != params.inbound ||
            listener.params.outbound != params.outbound ||
            listener.params.messageType != params.messageType) {
            return ERROR_ACCESS_DENIED;
        }
        if (listener.instances.size() >= listener.params.maxInstances) {
            return ERROR_PIPE_BUSY;
        }
        listener.instances.push_back(end.get());
        end->SetListener(found->second);
        return ERROR_SUCCESS;
    }
    auto listener = std::make_shared<PipeListener>(std::move(root), fileName, params);
    error = listener->Bind();
    if (error == ERROR_SUCCESS) {
        error = loop->Add(listener, listener->listenFd, EPOLLIN | EPOLLET);
        if (error != ERROR_SUCCESS) {
            ::unlinkat(listener->root.Fd(), fileName.c_str(), 0);
        }
    }
    if (error != ERROR_SUCCESS) {
        return error;
    }
    listener->instances.push_back(end.get());
    end->SetListener(listener);
    Registry().emplace(key, std::move(listener));
    return ERROR_SUCCESS;
}

DWORD PipeListener::InstanceCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<DWORD>(instances.size());
}

void PipeListener::RemoveInstance(PipeEnd* end) {
    std::shared_ptr<PipeListener> keep = shared_from_this();
    std::lock_guard<std::mutex> registryLock(registryMutex);
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = instances.begin(); it != instances.end(); ++it) {
        if (*it == end) {
            instances.erase(it);
            break;
        }
    }
    if (!instances.empty() || closed) {
        return;
    }
    closed = true;
    Registry().erase(ListenerKey{root.Device(), root.Inode(), fileName});
    // Remove the file only while it is still ours: it may have been replaced.
    struct stat st;
    if (::fstatat(root.Fd(), fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == socketDevice && st.st_ino == socketInode) {
        ::unlinkat(root.Fd(), fileName.c_str(), 0);
    }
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
        auto wait = std::make_shared<HelloWait>(fd, shared_from_this());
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

uint8_t PipeListener::HelloFlags() const {
    return params.messageType ? kHelloMessageType : 0;
}

uint8_t PipeListener::Answer(const HelloRequest& hello) const {
    const bool readRefused = (hello.access & kAccessRead) != 0 && !params.outbound;
    const bool writeRefused = (hello.access & kAccessWrite) != 0 && !params.inbound;
    return readRefused || writeRefused ? kHelloDenied : kHelloOk;
}

uint8_t PipeListener::AttachToFreeInstance(HelloWait& wait, std::vector<PipeEnd::ConnectWait>& connected) {
    for (PipeEnd* end : instances) {
        std::lock_guard<std::mutex> endLock(end->Lock());
        if (!end->IsFree()) {
            continue;
        }
        FlowLink flow;
        int peerPage = -1;
        int peerWake = -1;
        if (!end->TakeFlow(flow, peerPage, peerWake) &&
            FlowLink::Create(flow, peerPage, peerWake) != ERROR_SUCCESS) {
            return kHelloBusy;  // out of resources for now: to the client no instance is free
        }
        const bool sent = SendReply(wait.Fd(), kHelloOk, HelloFlags(), static_cast<uint32_t>(instances.size()),
                                    end, peerPage, peerWake);
        ::close(peerPage);
        ::close(peerWake);
        if (!sent) {
            return kNoReply;  // the client is gone already: it costs no instance
        }
        const int fd = wait.Fd();
        auto stream = std::make_shared<PipeStream>(wait.Release(), std::move(flow), true, end->OutSize());
        DWORD ignored;
        if (IoLoop::Get(ignored)->Replace(&wait, stream, fd, PipeStream::EpollEvents()) != ERROR_SUCCESS) {
            return kNoReply;
        }
        if (PipeStream::StartFlow(stream) != ERROR_SUCCESS) {
            stream->Shutdown(ERROR_NO_SYSTEM_RESOURCES);  // the client sees the pipe end at once
            return kNoReply;
        }
        end->Attach(std::move(stream), connected);
        return kHelloOk;
    }
    return kHelloBusy;
}

void PipeListener::OnHello(const std::shared_ptr<HelloWait>& wait, const HelloRequest& hello) {
    if (hello.magic != kPipeMagic || hello.version != kPipeVersion ||
        (hello.access != kAccessQuery && (hello.access & ~(kAccessRead | kAccessWrite)) != 0)) {
        wait->Drop();
        return;
    }
    if (hello.access == kAccessQuery) {
        uint32_t count;
        {
            std::lock_guard<std::mutex> lock(mutex);
            count = closed ? 0 : static_cast<uint32_t>(instances.size());
        }
        SendReply(wait->Fd(), kHelloCount, HelloFlags(), count);
        wait->Drop();
        return;
    }
    std::vector<PipeEnd::ConnectWait> connected;
    uint8_t status;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A name that has just lost its last instance answers nothing: to
        // the client that is "no such pipe", as for any later one.
        status = closed ? kNoReply : Answer(hello);
        if (status == kHelloOk) {
            status = AttachToFreeInstance(*wait, connected);
        }
    }
    if (status != kHelloOk) {
        if (status != kNoReply) {
            SendReply(wait->Fd(), status, HelloFlags(), 0);  // the client learns why, if it still listens
        }
        wait->Drop();
        return;
    }
    for (const PipeEnd::ConnectWait& done : connected) {
        CompleteIo(done.ov, done.waiter, IoResult{ERROR_SUCCESS, 0});
    }
}

}  // namespace winapi
