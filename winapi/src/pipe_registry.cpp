// The shared registry of a pipe name's instances: its file, its mapping and
// the byte locks (open file description locks, which belong to the
// descriptor, not to the thread or process, and go with its last close).
#include "pipe_registry.h"

#include "kernel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace winapi {
namespace {

constexpr uint32_t kRegistryMagic = 0x47455250;  // "PREG" in memory order
constexpr uint32_t kRegistryVersion = 1;
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain 32-bit word");

// Bytes of the file used as locks (the lock, not the content, matters).
constexpr off_t kRegistryLockByte = 0;
constexpr off_t kInstancesByte = 1;  // read-locked by every process with instances
constexpr off_t kSlotBytes = 16;     // + slot: held by the slot's owner
constexpr off_t kClaimBytes = kSlotBytes + kMaxSlots;  // + slot: held by a client claiming it

flock Range(off_t byte, short type) {
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

}  // namespace

// Pipe file names are in lower case: no pipe is called this.
std::string RegistryFileName(const std::string& pipeFile) {
    return "Instances." + pipeFile;
}

PipeRegistry::PipeRegistry(int file, SharedRegistry* mapped, int dirFd, std::string name)
    : fd(file), shared(mapped), rootFd(dirFd), fileName(std::move(name)) {}

PipeRegistry::~PipeRegistry() {
    ::munmap(shared, sizeof(SharedRegistry));
    ::close(fd);
}

DWORD PipeRegistry::Map(int file, bool server, SharedRegistry*& mapped) {
    struct stat st;
    if (::fstat(file, &st) != 0) {
        return ErrorFromErrno(errno);
    }
    // Only ever a file of ours: the directory is private, but a link or a
    // FIFO there is nothing to map.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return server ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
    }
    if (static_cast<size_t>(st.st_size) != sizeof(SharedRegistry)) {
        // A client never maps a file of another size: a shorter one would fault.
        if (!server) {
            return ERROR_FILE_NOT_FOUND;
        }
        if (::ftruncate(file, sizeof(SharedRegistry)) != 0) {
            return ErrorFromErrno(errno);
        }
    }
    void* address = ::mmap(nullptr, sizeof(SharedRegistry), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (address == MAP_FAILED) {
        return ErrorFromErrno(errno);
    }
    mapped = static_cast<SharedRegistry*>(address);
    return ERROR_SUCCESS;
}

DWORD PipeRegistry::OpenLocked(const PipeRoot& root, const std::string& pipeFile,
                               std::unique_ptr<PipeRegistry>& out) {
    const std::string name = RegistryFileName(pipeFile);
    for (;;) {
        const int file = ::openat(root.Fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file < 0) {
            return errno == ELOOP ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : ErrorFromErrno(errno);
        }
        flock lock = Range(kRegistryLockByte, F_WRLCK);
        while (::fcntl(file, F_OFD_SETLKW, &lock) != 0) {
            if (errno != EINTR) {
                const int err = errno;
                ::close(file);
                return ErrorFromErrno(err);
            }
        }
        SharedRegistry* mapped = nullptr;
        const DWORD error = Map(file, true, mapped);
        if (error != ERROR_SUCCESS) {
            ::close(file);
            return error;
        }
        out.reset(new PipeRegistry(file, mapped, root.Fd(), name));
        if (out->StillAtPath()) {
            return ERROR_SUCCESS;
        }
        out.reset();  // removed by a last close while this one waited: take the new one
    }
}

DWORD PipeRegistry::OpenForClient(const PipeRoot& root, const std::string& pipeFile,
                                  std::unique_ptr<PipeRegistry>& out) {
    const std::string name = RegistryFileName(pipeFile);
    const int file = ::openat(root.Fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        return errno == ENOENT || errno == ELOOP ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : ErrorFromErrno(errno);
    }
    SharedRegistry* mapped = nullptr;
    const DWORD error = Map(file, false, mapped);
    if (error != ERROR_SUCCESS) {
        ::close(file);
        return error;
    }
    out.reset(new PipeRegistry(file, mapped, root.Fd(), name));
    if (mapped->magic != kRegistryMagic || mapped->version != kRegistryVersion) {
        out.reset();
        return ERROR_FILE_NOT_FOUND;  // not yet set up by its first server
    }
    return ERROR_SUCCESS;
}

void PipeRegistry::Lock() {
    flock lock = Range(kRegistryLockByte, F_WRLCK);
    while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
    }
}

void PipeRegistry::Unlock() {
    flock lock = Range(kRegistryLockByte, F_UNLCK);
    ::fcntl(fd, F_OFD_SETLK, &lock);
}

bool PipeRegistry::StillAtPath() const {
    struct stat atPath;
    struct stat opened;
    return ::fstatat(rootFd, fileName.c_str(), &atPath, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           atPath.st_dev == opened.st_dev && atPath.st_ino == opened.st_ino;
}

bool PipeRegistry::SameFileAs(const PipeRegistry& other) const {
    struct stat mine;
    struct stat theirs;
    return ::fstat(fd, &mine) == 0 && ::fstat(other.fd, &theirs) == 0 && mine.st_dev == theirs.st_dev &&
           mine.st_ino == theirs.st_ino;
}

void PipeRegistry::Reset(DWORD maxInstances, uint32_t access, DWORD defaultTimeout) {
    shared->maxInstances.store(maxInstances);
    shared->access.store(access);
    shared->defaultTimeout.store(defaultTimeout);
    for (SharedSlot& slot : shared->slots) {
        slot.word.store(NextWord(slot.word.load(), kSlotFree));
    }
    shared->version = kRegistryVersion;
    shared->magic = kRegistryMagic;
}

void PipeRegistry::RemoveFile() {
    if (StillAtPath()) {
        ::unlinkat(rootFd, fileName.c_str(), 0);
    }
}

bool PipeRegistry::TryLock(off_t byte, short type) const {
    flock lock = Range(byte, type);
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool PipeRegistry::LockedByOthers(off_t byte) const {
    flock probe = Range(byte, F_WRLCK);
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool PipeRegistry::OthersHaveInstances() const {
    return LockedByOthers(kInstancesByte);
}

bool PipeRegistry::HoldInstancesLock() {
    return TryLock(kInstancesByte, F_RDLCK);
}

void PipeRegistry::ReleaseInstancesLock() {
    TryLock(kInstancesByte, F_UNLCK);
}

int PipeRegistry::TakeSlot(const bool* owned) {
    const DWORD limit = std::min<DWORD>(shared->maxInstances.load(), kMaxSlots);
    for (DWORD i = 0; i < limit; ++i) {
        // A lock of this descriptor's own would be taken again: skip those.
        if (!owned[i] && TryLock(kSlotBytes + i, F_WRLCK)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void PipeRegistry::ReleaseSlot(int slot) {
    SharedSlot& s = shared->slots[slot];
    s.word.store(NextWord(s.word.load(), kSlotFree));
    // A name left in a free slot would be a socket that a later owner of the slot removes.
    std::memset(s.socketName, 0, sizeof s.socketName);
    TryLock(kSlotBytes + slot, F_UNLCK);
}

bool PipeRegistry::SlotAlive(int slot) const {
    return LockedByOthers(kSlotBytes + slot);
}

bool PipeRegistry::HoldClaim(int slot) {
    return TryLock(kClaimBytes + slot, F_WRLCK);
}

void PipeRegistry::ReleaseClaim(int slot) {
    TryLock(kClaimBytes + slot, F_UNLCK);
}

void PipeRegistry::SetListening(int slot) {
    SharedSlot& s = shared->slots[slot];
    s.listeningSince.store(shared->counter.fetch_add(1) + 1);
    s.word.store(NextWord(s.word.load(), kSlotListening));
    NoteListening();
}

void PipeRegistry::NoteListening() {
    shared->listenings.fetch_add(1);
    // Not a private futex: the waiters map the file in other processes.
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&shared->listenings), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool PipeRegistry::WaitForListening(DWORD ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const uint32_t seen = shared->listenings.load();
        for (DWORD i = 0; i < kMaxSlots; ++i) {
            if (StateOf(shared->slots[i].word.load()) == kSlotListening && SlotAlive(static_cast<int>(i))) {
                return true;
            }
        }
        timespec left{};
        timespec* timeout = nullptr;
        if (ms != INFINITE) {
            const auto rest = deadline - std::chrono::steady_clock::now();
            if (rest <= std::chrono::nanoseconds::zero()) {
                return false;
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
            left.tv_sec = static_cast<time_t>(ns / 1000000000);
            left.tv_nsec = static_cast<long>(ns % 1000000000);
            timeout = &left;
        }
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&shared->listenings), FUTEX_WAIT, seen, timeout, nullptr, 0);
    }
}

void PipeRegistry::SetSocketName(int slot, const std::string& name) {
    SharedSlot& s = shared->slots[slot];
    std::memset(s.socketName, 0, sizeof s.socketName);
    std::memcpy(s.socketName, name.c_str(), std::min(name.size(), sizeof s.socketName - 1));
}

}  // namespace winapi
