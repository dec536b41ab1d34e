// Files associated with completion ports, and their overlapped operations on
// the way to a port: bound by OVERLAPPED when they start, taken when they
// complete. Operations of files without a port never come here; their
// completion looks at one counter (PortOpsBound).
#include "completion_port.h"

#include "nt_status.h"

#include <unordered_map>

namespace winapi {

// A line of its own: every completion reads it, and no neighbour's writes
// should take the line away meanwhile.
alignas(64) std::atomic<long> portOpsBound{0};

namespace {

// Spread over shards by address, so that threads completing at once seldom
// meet on one lock.
class BoundOps {
public:
    void Bind(const OVERLAPPED* ov, const PortTarget& target) {
        Shard& shard = ShardOf(ov);
        std::lock_guard<std::mutex> lock(shard.mutex);
        // A record reused while it is still pending is the program's fault;
        // the later binding wins and the count stays true.
        if (shard.ops.insert_or_assign(ov, target).second) {
            portOpsBound.fetch_add(1, std::memory_order_acq_rel);
        }
    }

    bool Take(const OVERLAPPED* ov, PortTarget* out) {
        Shard& shard = ShardOf(ov);
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto it = shard.ops.find(ov);
        if (it == shard.ops.end()) {
            return false;
        }
        if (out != nullptr) {
            *out = std::move(it->second);
        }
        shard.ops.erase(it);
        portOpsBound.fetch_sub(1, std::memory_order_acq_rel);
        return true;
    }

private:
    struct alignas(64) Shard {
        std::mutex mutex;
        std::unordered_map<const OVERLAPPED*, PortTarget> ops;
    };
    static constexpr size_t kShards = 16;
    Shard& ShardOf(const OVERLAPPED* ov) {
        return shards[(reinterpret_cast<uintptr_t>(ov) / sizeof(OVERLAPPED)) % kShards];
    }
    Shard shards[kShards];
};

BoundOps& Bound() {
    static BoundOps* ops = new BoundOps;  // outlives every static destructor
    return *ops;
}

}  // namespace

DWORD PortLink::Associate(std::shared_ptr<CompletionPort> port, ULONG_PTR key) {
    uint8_t unlinked = kUnlinked;
    if (!state.compare_exchange_strong(unlinked, kLinking, std::memory_order_acq_rel)) {
        return ERROR_INVALID_PARAMETER;
    }
    target.port = std::move(port);
    target.key = key;
    state.store(kLinked, std::memory_order_release);
    return ERROR_SUCCESS;
}

void PortOp::Bind() {
    if ((reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & 1) == 0) {
        Bound().Bind(overlapped, *link.Target());
        bound = true;
    }
}

void PortOp::Unbind() {
    Bound().Take(overlapped, nullptr);
}

bool TakePortTarget(const OVERLAPPED* ov, PortTarget& target) {
    return Bound().Take(ov, &target);
}

void PostToPort(const PortTarget& target, OVERLAPPED* ov, DWORD error, DWORD bytes) {
    if (target.port) {
        // The entry's status is the record's own, an NTSTATUS, as on Windows.
        target.port->Post(OVERLAPPED_ENTRY{target.key, ov, StatusFromError(error), bytes});
    }
}

}  // namespace winapi
