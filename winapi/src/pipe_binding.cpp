// The files of a listener in the pipe directory: its socket, the pipe's own
// file name linked to it, their removal, and keeping them while the listener
// has instances (a directory, registry or socket file that someone removed
// or replaced is made again).
#include "pipe_listener.h"

#include "kernel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace winapi {
namespace {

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

bool SameFile(int dir, const std::string& name, dev_t device, ino_t inode) {
    struct stat st;
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device &&
           st.st_ino == inode;
}

std::string NameIn(const SharedSlot& record) {
    char name[sizeof record.socketName];
    std::memcpy(name, record.socketName, sizeof name);
    name[sizeof name - 1] = '\0';
    return name;
}

// `target` becomes `name` in one step, whatever was there, so that the name
// is never missing meanwhile. False for a directory at the name.
bool LinkOver(int dir, const std::string& target, const std::string& name) {
    const std::string binding = BindingName();
    if (::linkat(dir, target.c_str(), dir, binding.c_str(), 0) != 0) {
        return false;
    }
    if (::renameat(dir, binding.c_str(), dir, name.c_str()) == 0) {
        return true;
    }
    ::unlinkat(dir, binding.c_str(), 0);
    return false;
}

}  // namespace

DWORD PipeListener::BindSocket(const PipeRoot& dir, BoundSocket& out) const {
    const std::string name = SocketName();
    sockaddr_un address;
    sockaddr_un pipeAddress;
    if (!dir.AddressOf(name, address) || !dir.AddressOf(fileName, pipeAddress)) {
        return ERROR_INVALID_NAME;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    auto socket = std::make_shared<ListenSocket>(fd, std::const_pointer_cast<PipeListener>(shared_from_this()));
    ::unlinkat(dir.Fd(), name.c_str(), 0);  // left by a process of the same id that died
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return ErrorFromErrno(errno);
    }
    struct stat st;
    if (::fchmodat(dir.Fd(), name.c_str(), 0600, 0) != 0 ||
        ::fstatat(dir.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const DWORD error = ErrorFromErrno(errno);
        ::unlinkat(dir.Fd(), name.c_str(), 0);
        return error;
    }
    out.socket = std::move(socket);
    out.name = name;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    return ERROR_SUCCESS;
}

DWORD PipeListener::Bind(bool othersHaveInstances) {
    if (const DWORD error = BindSocket(root, bound); error != ERROR_SUCCESS) {
        return error;
    }
    // The pipe's own file name: a second link to this socket, for peers that
    // reach the pipe by its name alone.
    for (int attempt = 0;; ++attempt) {
        if (::linkat(root.Fd(), bound.name.c_str(), root.Fd(), fileName.c_str(), 0) == 0) {
            return ERROR_SUCCESS;
        }
        DWORD error = errno != EEXIST || attempt > 0 ? ErrorFromErrno(errno) : RemoveIfStale(root, fileName);
        if (error == ERROR_ACCESS_DENIED && othersHaveInstances) {
            struct stat found;
            if (::fstatat(root.Fd(), fileName.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(found.st_mode)) {
                return ERROR_SUCCESS;  // the live socket of another process of the name
            }
        }
        if (error != ERROR_SUCCESS) {
            ::unlinkat(root.Fd(), bound.name.c_str(), 0);
            return error;
        }
    }
}

DWORD PipeListener::RemoveIfStale(const PipeRoot& dir, const std::string& file) const {
    sockaddr_un address;
    if (!dir.AddressOf(file, address)) {
        return ERROR_INVALID_NAME;
    }
    // Only a socket can be a dead server's: a file, a FIFO, a directory or a
    // link at the name is someone's, and stays.
    struct stat found;
    if (::fstatat(dir.Fd(), file.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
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
    if (!SameFile(dir.Fd(), file, found.st_dev, found.st_ino)) {
        return ERROR_ACCESS_DENIED;
    }
    if (::unlinkat(dir.Fd(), file.c_str(), 0) != 0 && errno != ENOENT) {
        return ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

void PipeListener::RemoveDeadSocket(SharedSlot& record) const {
    const std::string other = NameIn(record);
    if (!other.empty() && other != bound.name) {
        RemoveIfStale(root, other);
    }
    std::memset(record.socketName, 0, sizeof record.socketName);
}

bool PipeListener::HandNameToOtherProcess(const PipeRoot& dir, const BoundSocket& own) {
    for (DWORD i = 0; i < kMaxSlots; ++i) {
        SharedSlot& slot = registry->Slot(static_cast<int>(i));
        if (StateOf(slot.word.load()) == kSlotFree || !registry->SlotAlive(static_cast<int>(i))) {
            continue;
        }
        const std::string other = NameIn(slot);
        if (!other.empty() && other != own.name && LinkOver(dir.Fd(), other, fileName)) {
            return true;
        }
    }
    return false;
}

void PipeListener::Unbind(const PipeRoot& dir, const BoundSocket& own, bool othersHaveInstances) {
    // Each file only while it is still ours: it may have been replaced.
    if (SameFile(dir.Fd(), fileName, own.device, own.inode) &&
        !(othersHaveInstances && HandNameToOtherProcess(dir, own))) {
        ::unlinkat(dir.Fd(), fileName.c_str(), 0);
    }
    if (SameFile(dir.Fd(), own.name, own.device, own.inode)) {
        ::unlinkat(dir.Fd(), own.name.c_str(), 0);
    }
}

bool PipeListener::NameIsOurs() const {
    struct stat found;
    if (::fstatat(root.Fd(), fileName.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(found.st_mode)) {
        return false;
    }
    if (found.st_dev == bound.device && found.st_ino == bound.inode) {
        return true;
    }
    // Or another live process's of the name.
    for (DWORD i = 0; i < kMaxSlots; ++i) {
        SharedSlot& slot = registry->Slot(static_cast<int>(i));
        const std::string other = NameIn(slot);
        struct stat st;
        if (!other.empty() && other != bound.name && StateOf(slot.word.load()) != kSlotFree &&
            ::fstatat(root.Fd(), other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == found.st_dev &&
            st.st_ino == found.st_ino && registry->SlotAlive(static_cast<int>(i))) {
            return true;
        }
    }
    return false;
}

void PipeListener::ClaimName() {
    // The name belongs to the processes that hold its instances, as on
    // Windows: whatever has taken it since (a file, another socket) gives way.
    if (!NameIsOurs()) {
        LinkOver(root.Fd(), bound.name, fileName);
    }
}

DWORD PipeListener::Move(PipeRoot&& dir) {
    std::unique_ptr<PipeRegistry> fresh;
    DWORD error = PipeRegistry::OpenLocked(dir, fileName, fresh);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (fresh->SameFileAs(*registry)) {
        fresh.reset();  // the registry is where it was: only the socket is new
        return RebindSocket();
    }
    struct Unlock {
        PipeRegistry& registry;
        ~Unlock() { registry.Unlock(); }
    } unlock{*fresh};
    if (!fresh->OthersHaveInstances()) {
        fresh->Reset(maxInstances, access, defaultTimeout);
    } else if (fresh->Shared().access.load() != access) {
        return ERROR_ACCESS_DENIED;  // taken meanwhile by a pipe of other rules: tried again later
    }
    BoundSocket socket;
    error = BindSocket(dir, socket);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    DWORD ignored;
    IoLoop* loop = IoLoop::Get(ignored);
    if (!fresh->HoldInstancesLock() ||
        loop->Add(socket.socket, socket.socket->fd, EPOLLIN | EPOLLET) != ERROR_SUCCESS) {
        ::unlinkat(dir.Fd(), socket.name.c_str(), 0);
        return ERROR_NO_SYSTEM_RESOURCES;
    }
    std::unique_ptr<PipeRegistry> old;
    BoundSocket oldSocket;
    PipeRoot oldRoot;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The instances in the order in which they began to listen, so that
        // the new counter keeps it.
        std::vector<Instance*> order;
        for (Instance& instance : instances) {
            order.push_back(&instance);
        }
        std::sort(order.begin(), order.end(), [this](const Instance* a, const Instance* b) {
            return registry->Slot(a->slot).listeningSince.load() < registry->Slot(b->slot).listeningSince.load();
        });
        bool taken[kMaxSlots] = {};
        std::vector<std::pair<Instance*, int>> moved;
        for (Instance* instance : order) {
            const int slot = fresh->TakeSlot(taken);
            if (slot < 0) {
                // The limit is reached there without us: undo, and try again later.
                for (auto& [done, newSlot] : moved) {
                    fresh->ReleaseSlot(newSlot);
                }
                fresh->ReleaseInstancesLock();
                loop->Remove(socket.socket.get());
                ::unlinkat(dir.Fd(), socket.name.c_str(), 0);
                return ERROR_PIPE_BUSY;
            }
            taken[slot] = true;
            moved.emplace_back(instance, slot);
        }
        for (auto& [instance, slot] : moved) {
            fresh->SetSocketName(slot, socket.name);
            std::lock_guard<std::mutex> endLock(instance->end->Lock());
            if (instance->end->IsFree()) {
                fresh->SetListening(slot);
            } else {
                SharedSlot& record = fresh->Slot(slot);
                record.word.store(NextWord(record.word.load(), kSlotBusy));
            }
            registry->ReleaseSlot(instance->slot);
            instance->slot = slot;
        }
        std::copy(std::begin(taken), std::end(taken), std::begin(owned));
        old = std::move(registry);
        registry = std::move(fresh);
        oldSocket = std::move(bound);
        bound = std::move(socket);
        oldRoot = std::move(root);
        root = std::move(dir);
    }
    // What is left of the old files, while they are still ours.
    Unbind(oldRoot, oldSocket, true);
    loop->Remove(oldSocket.socket.get());
    old.reset();
    ClaimName();
    return ERROR_SUCCESS;  // the guard unlocks the registry now in use
}

DWORD PipeListener::RebindSocket() {
    registry->Lock();
    struct Unlock {
        PipeRegistry& registry;
        ~Unlock() { registry.Unlock(); }
    } unlock{*registry};
    BoundSocket socket;
    DWORD error = BindSocket(root, socket);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    DWORD ignored;
    IoLoop* loop = IoLoop::Get(ignored);
    error = loop->Add(socket.socket, socket.socket->fd, EPOLLIN | EPOLLET);
    if (error != ERROR_SUCCESS) {
        ::unlinkat(root.Fd(), socket.name.c_str(), 0);
        return error;
    }
    BoundSocket old;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Instance& instance : instances) {
            registry->SetSocketName(instance.slot, socket.name);
        }
        old = std::move(bound);
        bound = std::move(socket);
    }
    loop->Remove(old.socket.get());
    if (SameFile(root.Fd(), old.name, old.device, old.inode)) {
        ::unlinkat(root.Fd(), old.name.c_str(), 0);
    }
    ClaimName();
    return ERROR_SUCCESS;
}

void PipeListener::KeepName() {
    if (closed) {
        return;
    }
    struct stat st;
    const bool sameDirectory = ::lstat(rootPath.c_str(), &st) == 0 && st.st_dev == root.Device() &&
                               st.st_ino == root.Inode();
    if (!sameDirectory) {
        // Made again with the checks of the first creation: a directory that
        // is not our own private one is never used.
        PipeRoot dir;
        if (dir.Open(NameUse::Create, rootPath) == ERROR_SUCCESS) {
            Move(std::move(dir));
        }
        return;
    }
    registry->Lock();
    const bool registryOurs = registry->StillAtPath();
    const bool socketOurs = SameFile(root.Fd(), bound.name, bound.device, bound.inode);
    if (registryOurs && socketOurs) {
        ClaimName();
    }
    registry->Unlock();
    if (!registryOurs) {
        PipeRoot dir;
        if (dir.Open(NameUse::Create, rootPath) == ERROR_SUCCESS) {
            Move(std::move(dir));
        }
    } else if (!socketOurs) {
        RebindSocket();
    }
}

}  // namespace winapi
