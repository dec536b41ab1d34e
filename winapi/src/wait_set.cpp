// Wait sets: their registry, their descriptors, and which of them watches
// the input of each pipe read's socket (see wait_set.h).
//
// Lock order: the adoption lock, then a set's mutex, then a stream's locks
// (WatchInputOnIoThread), then the wait lock (BoundSource), innermost.
#include "wait_set.h"

#include "own_line.h"
#include "wake_counts.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace winapi {
namespace {

// Guards every change of which set watches a source, and keeps a set that
// an event names (Waitable::waitSet) from going while it is used.
std::mutex& AdoptLock() {
    static auto* lock = new OwnLine<std::mutex>;  // outlives every static destructor
    return lock->value;
}

// Sets by their array of objects. A set holds its objects, so that no
// address in a live key is reused; an entry goes with its set.
struct alignas(kCacheLine) Registry {
    std::mutex mutex;
    std::map<std::vector<Waitable*>, std::weak_ptr<WaitSet>> sets;
};
Registry& Sets() {
    static auto* registry = new Registry;
    return *registry;
}

constexpr uint64_t kWakeTag = 0;  // source serials start at 1

// Adoption lock held. The I/O thread watches the source's input again.
void GiveBack(EventSource& source) {
    WaitSet* holder = source.adopter.load();
    if (holder == nullptr) {
        return;
    }
    // The I/O thread first, so that no moment sees nobody watching: an
    // edge-triggered re-arm reports data that is already there.
    source.WatchInputOnIoThread(true);
    ::epoll_ctl(holder->EpollFd(), EPOLL_CTL_DEL, source.InputFd(), nullptr);
    source.adopter.store(nullptr);
}

}  // namespace

std::atomic<uint64_t>& BindingGeneration() {
    static auto* generation = new OwnLine<std::atomic<uint64_t>>{{1}};
    return generation->value;
}

WakeCounts& Wakes() {
    static auto* counts = new WakeCounts;
    return *counts;
}

WaitSet::WaitSet(Waitable* const* list, DWORD n) : count(n) {
    maybeSignalled = n < 64 ? (uint64_t{1} << n) - 1 : ~uint64_t{0};
    for (DWORD i = 0; i < n; ++i) {
        objects[i] = list[i];
    }
}

bool WaitSet::Open() {
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd < 0 || wakeFd < 0) {
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = kWakeTag;
    return ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) == 0;
}

std::shared_ptr<WaitSet> WaitSet::Find(const std::shared_ptr<Waitable>* list, DWORD n) {
    std::vector<Waitable*> key(n);
    for (DWORD i = 0; i < n; ++i) {
        key[i] = list[i].get();
    }
    Registry& registry = Sets();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::weak_ptr<WaitSet>& entry = registry.sets[key];
    if (std::shared_ptr<WaitSet> found = entry.lock()) {
        return found;
    }
    std::shared_ptr<WaitSet> set(new WaitSet(key.data(), n));
    for (DWORD i = 0; i < n; ++i) {
        set->held[i] = list[i];
    }
    if (!set->Open()) {
        registry.sets.erase(key);
        return nullptr;  // its destructor closes what was opened
    }
    RegisterSetNodes(*set);
    set->registered = true;
    entry = set;
    return set;
}

WaitSet::~WaitSet() {
    {
        std::lock_guard<std::mutex> adopt(AdoptLock());
        for (DWORD i = 0; i < count; ++i) {
            WaitSet* self = this;
            if (objects[i]->binding != nullptr && objects[i]->binding->waitSet.compare_exchange_strong(self, nullptr)) {
                BindingGeneration().fetch_add(1);
            }
        }
        for (Adopted& entry : sources) {
            std::shared_ptr<EventSource> source = entry.source.lock();
            if (source && source->adopter.load() == this) {
                GiveBack(*source);
            }
        }
    }
    if (registered) {
        UnregisterSetNodes(*this);
        Registry& registry = Sets();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.sets.find(std::vector<Waitable*>(objects, objects + count));
        if (it != registry.sets.end() && it->second.expired()) {
            registry.sets.erase(it);  // a set made since for the same array stays
        }
    }
    if (wakeFd >= 0) {
        ::close(wakeFd);
    }
    if (epollFd >= 0) {
        ::close(epollFd);
    }
}

bool WaitSet::TakeForSelf() {
    uint64_t word = threads.load(std::memory_order_acquire);
    while (static_cast<DWORD>(word) > static_cast<DWORD>(word >> 32)) {
        if (threads.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

DWORD WaitSet::Reserve(DWORD most) {
    uint64_t word = threads.load(std::memory_order_acquire);
    for (;;) {
        const DWORD free = static_cast<DWORD>(word) - static_cast<DWORD>(word >> 32);
        const DWORD taken = free < most ? free : most;
        if (taken == 0) {
            return 0;
        }
        if (threads.compare_exchange_weak(word, word + (uint64_t{taken} << 32), std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
            return taken;
        }
    }
}

void WaitSet::Push(DWORD index) {
    queue.push_back(index);
    PassOn();
}

void WaitSet::PassOn() {
    // Edge-triggered: every write is an event for one thread, even before
    // the last one was read.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd, &one, sizeof one);
}

void WaitSet::DrainWake() {
    uint64_t value;
    [[maybe_unused]] ssize_t got = ::read(wakeFd, &value, sizeof value);
}

void WaitSet::Adopt(const std::shared_ptr<EventSource>& source, bool steal) {
    WaitSet* holder = source->adopter.load();
    if (holder == this) {
        return;
    }
    // A set whose threads are waiting keeps what it watches: they complete
    // the reads, and the completions reach this set through its nodes.
    if (holder != nullptr && !steal && holder->Waiting() > 0) {
        return;
    }
    const int fd = source->InputFd();
    epoll_event ev{};
    ev.events = InputEvents();
    ev.data.u64 = source->serial;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0 &&
        (errno != EEXIST || ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev) != 0)) {
        return;  // it stays where it is watched now
    }
    if (sources.size() >= 2 * MAXIMUM_WAIT_OBJECTS) {
        sources.erase(std::remove_if(sources.begin(), sources.end(),
                                     [](const Adopted& entry) { return entry.source.expired(); }),
                      sources.end());
    }
    // Serials rise with every new source: most often it goes at the end.
    auto at = FindSource(source->serial);
    if (at != sources.end() && at->serial == source->serial) {
        at->source = source;
    } else {
        sources.insert(at, Adopted{source->serial, source});
    }
    if (holder != nullptr) {
        ::epoll_ctl(holder->EpollFd(), EPOLL_CTL_DEL, fd, nullptr);
    } else {
        source->WatchInputOnIoThread(false);
    }
    source->adopter.store(this);
}

std::vector<WaitSet::Adopted>::iterator WaitSet::FindSource(uint64_t serial) {
    return std::lower_bound(sources.begin(), sources.end(), serial,
                            [](const Adopted& entry, uint64_t wanted) { return entry.serial < wanted; });
}

uint32_t WaitSet::InputEvents() const {
    return EPOLLIN | EPOLLRDHUP | EPOLLET | (WakesOnOutputTaken() ? static_cast<uint32_t>(EPOLLOUT) : 0u);
}

void WaitSet::WaitEnded(std::chrono::steady_clock::duration slept) {
    if (count != 1) {
        return;
    }
    // An average over about the last eight waits, each counted as at most
    // twice the long mark: one pause (a peer idle between bursts) does not
    // make the waits long, a run of long ones does. A race between two
    // threads of the set loses one of them, which a smoothed figure can spare.
    const int64_t most = 2 * std::chrono::nanoseconds(kLongWait).count();
    const int64_t ns = std::min<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(slept).count(), most);
    const int64_t before = averageWaitNs.load(std::memory_order_relaxed);
    const int64_t average = before + (ns - before) / 8;
    averageWaitNs.store(average, std::memory_order_relaxed);
    const bool isLong = waitsLong.load(std::memory_order_relaxed);
    const bool wantLong = isLong ? average > std::chrono::nanoseconds(kShortWait).count()
                                 : average > std::chrono::nanoseconds(kLongWait).count();
    if (wantLong == isLong) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (waitsLong.load(std::memory_order_relaxed) == wantLong) {
        return;  // another thread of the set switched it meanwhile
    }
    waitsLong.store(wantLong, std::memory_order_relaxed);
    epoll_event ev{};
    ev.events = InputEvents();
    for (const auto& entry : sources) {
        std::shared_ptr<EventSource> source = entry.source.lock();
        if (source && source->adopter.load() == this) {
            ev.data.u64 = source->serial;
            // A socket that is given back meanwhile is watched elsewhere: its
            // descriptor here is gone, and the call fails harmlessly.
            ::epoll_ctl(epollFd, EPOLL_CTL_MOD, source->InputFd(), &ev);
        }
    }
}

void WaitSet::Refresh() {
    // Read before the objects: a change made after it is seen next time.
    const uint64_t generation = BindingGeneration().load(std::memory_order_acquire);
    if (generation == refreshedAt.load(std::memory_order_relaxed)) {
        return;
    }
    uint64_t stale = 0;
    const uint64_t input = withInput.load(std::memory_order_relaxed);
    for (DWORD i = 0; i < count; ++i) {
        const Waitable& object = *objects[i];
        if (object.SourceSerial() != seen[i].load(std::memory_order_relaxed) ||
            (((input >> i) & 1) != 0 && object.BoundWaitSet(std::memory_order_relaxed) != this)) {
            stale |= uint64_t{1} << i;
        }
    }
    if (stale == 0) {
        refreshedAt.store(generation, std::memory_order_relaxed);
        return;
    }
    std::lock_guard<std::mutex> adopt(AdoptLock());
    std::lock_guard<std::mutex> lock(mutex);
    uint64_t mask = withInput.load(std::memory_order_relaxed);
    for (DWORD i = 0; i < count; ++i) {
        if (((stale >> i) & 1) == 0) {
            continue;
        }
        // The serial first: a binding made after it is seen at the next look.
        seen[i].store(objects[i]->SourceSerial(), std::memory_order_relaxed);
        std::shared_ptr<EventSource> source = BoundSource(*objects[i]);
        if (!source || source->InputFd() < 0) {
            mask &= ~(uint64_t{1} << i);
            continue;
        }
        mask |= uint64_t{1} << i;
        if (objects[i]->binding->waitSet.load() != this) {  // an event: a source is bound to it
            objects[i]->binding->waitSet.store(this);
            BindingGeneration().fetch_add(1);
        }
        Adopt(source, false);
    }
    withInput.store(mask, std::memory_order_relaxed);
    refreshedAt.store(generation, std::memory_order_relaxed);
}

void WaitSet::Drive(uint64_t serial, uint32_t events) {
    std::shared_ptr<EventSource> source;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = FindSource(serial);
        if (it != sources.end() && it->serial == serial) {
            source = it->source.lock();
        }
    }
    if (source) {
        source->Drive(events);  // a hang-up among them too
    }
}

void WaitSet::GiveBackAll() {
    std::lock_guard<std::mutex> adopt(AdoptLock());
    std::lock_guard<std::mutex> lock(mutex);
    if (Waiting() > 0) {
        return;  // a thread came in meanwhile
    }
    for (Adopted& entry : sources) {
        std::shared_ptr<EventSource> source = entry.source.lock();
        if (source && source->adopter.load() == this) {
            GiveBack(*source);
        }
    }
    sources.clear();
    // The next thread to wait here takes them back: its look (Refresh) finds
    // every bound object as if newly bound. Else a read still pending would
    // be completed by the I/O thread, one hand-off more, until its next ReadFile.
    for (DWORD i = 0; i < count; ++i) {
        seen[i].store(0, std::memory_order_relaxed);
    }
    refreshedAt.store(0, std::memory_order_relaxed);  // no generation is 0
}

bool WaitSet::LookAlone(uint64_t look) {
    if (Waiting() > 0) {
        return false;  // its threads watch its sockets, and the end of their waits starts the looks again
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (sources.empty()) {
            return false;
        }
    }
    uint64_t first = 0;
    if (aloneAt.compare_exchange_strong(first, look, std::memory_order_relaxed) || first == look) {
        return true;  // the first look that finds it alone: the next decides
    }
    aloneAt.store(0, std::memory_order_relaxed);
    GiveBackAll();  // which leaves them if a thread came in meanwhile
    return false;
}

bool WaitSet::LookAtAll(uint64_t look) {
    std::vector<std::shared_ptr<WaitSet>> all;
    {
        Registry& registry = Sets();
        std::lock_guard<std::mutex> lock(registry.mutex);
        for (const auto& entry : registry.sets) {
            if (std::shared_ptr<WaitSet> set = entry.second.lock()) {
                all.push_back(std::move(set));
            }
        }
    }
    bool again = false;
    for (const std::shared_ptr<WaitSet>& set : all) {
        again = set->LookAlone(look) || again;
    }
    return again;
}

void SteerInput(Waitable* event, const std::shared_ptr<EventSource>& source) {
    if (!source || source->InputFd() < 0) {
        return;
    }
    WaitSet* wanted = event != nullptr ? event->BoundWaitSet(std::memory_order_acquire) : nullptr;
    if (source->adopter.load(std::memory_order_acquire) == wanted) {
        return;
    }
    std::lock_guard<std::mutex> adopt(AdoptLock());
    wanted = event != nullptr ? event->BoundWaitSet() : nullptr;
    if (wanted == nullptr) {
        GiveBack(*source);
        return;
    }
    std::lock_guard<std::mutex> lock(wanted->mutex);
    wanted->Adopt(source, true);
}

}  // namespace winapi
