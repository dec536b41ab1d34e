// The instances of one pipe name in every process of the user: a small file
// beside the name's socket, mapped by each process that serves or opens the
// name. Whether an instance lives is a byte lock that its process holds on
// the file, so that the kernel gives a dead process's instances back at once.
#pragma once

#include "pipe_name.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace winapi {

constexpr DWORD kMaxSlots = PIPE_UNLIMITED_INSTANCES;

// A slot's word: generation << 32 | claimant's process id << 8 | state.
enum SlotState : uint8_t {
    kSlotFree = 0,
    kSlotListening = 1,  // a client may take it
    kSlotClaimed = 2,    // a client has taken it and is on its way to the owner
    kSlotBusy = 3,       // connected, disconnected, or being set up
};

struct SharedSlot {
    std::atomic<uint64_t> word;
    std::atomic<uint64_t> listeningSince;  // from the name's counter: the oldest is served first
    char socketName[48];                   // the owner's socket file in the pipe directory
};

struct SharedRegistry {
    uint32_t magic;
    uint32_t version;
    std::atomic<uint32_t> maxInstances;  // of the instance that found the name without instances
    std::atomic<uint32_t> access;        // its direction: every later instance must have it
    std::atomic<uint32_t> defaultTimeout;  // its time-out for WaitNamedPipe's NMPWAIT_USE_DEFAULT_WAIT, in ms
    std::atomic<uint32_t> listenings;      // counts each time an instance begins to listen: a futex
    std::atomic<uint64_t> counter;
    SharedSlot slots[kMaxSlots];
};

inline SlotState StateOf(uint64_t word) { return static_cast<SlotState>(word & 0xFF); }
inline uint32_t ClaimantOf(uint64_t word) { return static_cast<uint32_t>(word >> 8) & 0xFFFFFF; }
inline uint64_t NextWord(uint64_t word, SlotState state, uint32_t claimant = 0) {
    return ((word >> 32) + 1) << 32 | static_cast<uint64_t>(claimant & 0xFFFFFF) << 8 | state;
}

class PipeRegistry {
public:
    // Servers: opens the name's file, creating it when missing, and takes
    // the registry lock (returned held). Clients: opens it without a lock;
    // ERROR_FILE_NOT_FOUND when the name has none.
    static DWORD OpenLocked(const PipeRoot& root, const std::string& pipeFile, std::unique_ptr<PipeRegistry>& out);
    static DWORD OpenForClient(const PipeRoot& root, const std::string& pipeFile,
                               std::unique_ptr<PipeRegistry>& out);
    // Closing drops every lock taken through this registry.
    ~PipeRegistry();
    PipeRegistry(const PipeRegistry&) = delete;
    PipeRegistry& operator=(const PipeRegistry&) = delete;

    // The lock that orders instance creation and the last close of each
    // process; clients never take it.
    void Lock();
    void Unlock();
    // Lock held: the file is still the one at the path (a last close may have removed it).
    bool StillAtPath() const;
    bool SameFileAs(const PipeRegistry& other) const;
    // Lock held, for a name whose instances are all gone: the header as a first instance sets it.
    void Reset(DWORD maxInstances, uint32_t access, DWORD defaultTimeout);
    // Lock held: unlinks the file (the last instance of the name is going).
    void RemoveFile();

    // Whether a process other than this one holds instances (the one
    // through this registry's own descriptor never counts).
    bool OthersHaveInstances() const;
    // This process has instances: held from its first instance to its last.
    bool HoldInstancesLock();
    void ReleaseInstancesLock();

    // Takes a free slot below the name's limit, skipping slots this process
    // owns already (owned[i]); -1 when every slot is taken.
    int TakeSlot(const bool* owned);
    void ReleaseSlot(int slot);
    // Whether the slot's owner still lives.
    bool SlotAlive(int slot) const;
    // The client's hold on a slot it claims: no other client claims it meanwhile.
    bool HoldClaim(int slot);
    void ReleaseClaim(int slot);

    SharedRegistry& Shared() { return *shared; }
    SharedSlot& Slot(int i) { return shared->slots[i]; }
    // Marks a slot listening, last in the order in which clients are served.
    void SetListening(int slot);
    // Wakes WaitNamedPipe's waiters: an instance listens (again).
    void NoteListening();
    // Waits until an instance listens, or the time (ms, INFINITE: none) is up.
    bool WaitForListening(DWORD ms);
    // Where clients of the slot find its owner: written before the slot listens.
    void SetSocketName(int slot, const std::string& name);

private:
    PipeRegistry(int fd, SharedRegistry* shared, int rootFd, std::string fileName);
    static DWORD Map(int fd, bool server, SharedRegistry*& mapped);
    bool TryLock(off_t byte, short type) const;
    bool LockedByOthers(off_t byte) const;

    const int fd;
    SharedRegistry* const shared;
    const int rootFd;  // the pipe directory, held open by whoever holds this registry
    const std::string fileName;
};

// The registry's file name for a pipe's socket file name.
std::string RegistryFileName(const std::string& pipeFile);

}  // namespace winapi
