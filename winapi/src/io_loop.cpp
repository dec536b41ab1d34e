// The I/O thread: waits in epoll, hands events to their sources in batches,
// runs due timers, and frees removed sources only between batches.
#include "io_loop.h"

#include "kernel.h"
#include "wake_counts.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace winapi {

struct IoLoop::State {
    int epoll = -1;
    int wake = -1;  // eventfd: makes the loop free removed sources soon
    std::mutex mutex;  // and every source's registration
    std::vector<std::shared_ptr<IoSource>> removed;  // freed by the I/O thread between batches
    // epoll_ctl with the source as the event's key.
    DWORD Control(int op, int fd, uint32_t events, IoSource* key) const {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = key;
        return ::epoll_ctl(epoll, op, fd, &ev) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
    }
    // Touched by the I/O thread only. A cancelled timer goes at once: its
    // weak reference would keep the memory of a source made with
    // make_shared until the timer is due.
    struct Timer {
        uint64_t serial;
        std::weak_ptr<IoSource> source;
    };
    std::multimap<std::chrono::steady_clock::time_point, Timer> timers;
    uint64_t lastTimer = 0;
};

IoSource* IoLoop::Track(std::shared_ptr<IoSource> source, int fd) {
    IoSource* key = source.get();
    if (!key->loopReference) {
        key->loopReference = std::move(source);
        key->loopFd = fd;
    }
    return key;
}

void IoLoop::Retire(IoSource* key) {
    if (key->loopReference) {
        state->removed.push_back(std::move(key->loopReference));
        key->loopReference.reset();
        key->loopFd = -1;
    }
}

IoLoop* IoLoop::Get(DWORD& error) {
    static DWORD startError = ERROR_SUCCESS;
    static IoLoop* loop = [] () -> IoLoop* {
        auto* state = new State;
        state->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (state->epoll < 0) {
            startError = ErrorFromErrno(errno);
            delete state;
            return nullptr;
        }
        state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The wake descriptor is the one event without a source.
        startError = state->wake < 0 ? ErrorFromErrno(errno)
                                     : state->Control(EPOLL_CTL_ADD, state->wake, EPOLLIN, nullptr);
        if (startError != ERROR_SUCCESS) {
            ::close(state->epoll);
            if (state->wake >= 0) {
                ::close(state->wake);
            }
            delete state;
            return nullptr;
        }
        // Never destroyed: pipes may be in use while static destructors run.
        auto* created = new IoLoop(state);
        try {
            std::thread([created] {
                // Named, so that a debugger or a test can tell it from the program's threads.
                ::pthread_setname_np(::pthread_self(), "winapi io");
                created->Run();
            }).detach();
        } catch (const std::system_error&) {
            startError = ERROR_NO_SYSTEM_RESOURCES;
            return nullptr;
        }
        return created;
    }();
    error = startError;
    return loop;
}

DWORD IoLoop::Add(std::shared_ptr<IoSource> source, int fd, uint32_t events) {
    IoSource* key = nullptr;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        key = Track(std::move(source), fd);
    }
    const DWORD error = state->Control(EPOLL_CTL_ADD, fd, events, key);
    if (error != ERROR_SUCCESS) {
        std::lock_guard<std::mutex> lock(state->mutex);
        Retire(key);
    }
    return error;
}

DWORD IoLoop::Modify(IoSource* source, int fd, uint32_t events) {
    return state->Control(EPOLL_CTL_MOD, fd, events, source);
}

DWORD IoLoop::Replace(IoSource* old, std::shared_ptr<IoSource> next, int fd, uint32_t events) {
    IoSource* key = nullptr;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        key = Track(std::move(next), fd);
    }
    const DWORD error = state->Control(EPOLL_CTL_MOD, fd, events, key);
    std::lock_guard<std::mutex> lock(state->mutex);
    Retire(error == ERROR_SUCCESS ? old : key);
    return error;
}

void IoLoop::Remove(IoSource* source) {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!source->loopReference) {
        return;
    }
    ::epoll_ctl(state->epoll, EPOLL_CTL_DEL, source->loopFd, nullptr);
    Retire(source);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(state->wake, &one, sizeof one);
}

IoLoop::TimerId IoLoop::AddTimer(std::chrono::steady_clock::time_point when, std::weak_ptr<IoSource> source) {
    const uint64_t serial = ++state->lastTimer;
    state->timers.emplace(when, State::Timer{serial, std::move(source)});
    return TimerId{when, serial};
}

void IoLoop::CancelTimer(const TimerId& id) {
    auto [at, end] = state->timers.equal_range(id.when);
    for (; at != end; ++at) {
        if (at->second.serial == id.serial) {
            state->timers.erase(at);
            return;
        }
    }
}

void IoLoop::Run() {
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    std::vector<std::shared_ptr<IoSource>> dropping;
    for (;;) {
        int timeout = -1;
        if (!state->timers.empty()) {
            const auto wait = state->timers.begin()->first - std::chrono::steady_clock::now();
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
            timeout = ms < 0 ? 0 : static_cast<int>(ms);
        }
        const int count = ::epoll_wait(state->epoll, events, kBatch, timeout);
        bool forSources = false;  // not only for a timer or the loop's own wake-up
        for (int i = 0; i < count; ++i) {
            if (events[i].data.ptr == nullptr) {
                uint64_t value;
                [[maybe_unused]] ssize_t got = ::read(state->wake, &value, sizeof value);
                continue;
            }
            forSources = true;
            static_cast<IoSource*>(events[i].data.ptr)->OnIoReady(events[i].events);
        }
        if (forSources) {
            Wakes().Count(Wakes().ioThread);
        }
        const auto now = std::chrono::steady_clock::now();
        while (!state->timers.empty() && state->timers.begin()->first <= now) {
            std::shared_ptr<IoSource> due = state->timers.begin()->second.source.lock();
            state->timers.erase(state->timers.begin());
            if (due) {
                due->OnTimer();
            }
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            dropping.swap(state->removed);
        }
        dropping.clear();  // destructors run here, outside the loop's lock
    }
}

}  // namespace winapi
