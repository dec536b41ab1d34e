// The I/O thread: waits in epoll, hands events to their sources in batches,
// runs due timers, and frees removed sources only between batches.
#include "io_loop.h"

#include "kernel.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace winapi {

struct IoLoop::State {
    int epoll = -1;
    int wake = -1;  // eventfd: makes the loop free removed sources soon
    std::mutex mutex;
    std::unordered_map<IoSource*, std::shared_ptr<IoSource>> sources;
    std::unordered_map<IoSource*, int> descriptors;
    std::vector<std::shared_ptr<IoSource>> removed;
    // Touched by the I/O thread only.
    std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<IoSource>> timers;
};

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
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        if (state->wake < 0 || ::epoll_ctl(state->epoll, EPOLL_CTL_ADD, state->wake, &ev) != 0) {
            startError = ErrorFromErrno(errno);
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
            std::thread([created] { created->Run(); }).detach();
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
    IoSource* key = source.get();
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->sources.emplace(key, std::move(source));
        state->descriptors.emplace(key, fd);
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = key;
    if (::epoll_ctl(state->epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        const DWORD error = ErrorFromErrno(errno);
        std::shared_ptr<IoSource> dropped;
        std::lock_guard<std::mutex> lock(state->mutex);
        dropped = std::move(state->sources[key]);
        state->sources.erase(key);
        state->descriptors.erase(key);
        return error;
    }
    return ERROR_SUCCESS;
}

DWORD IoLoop::Modify(IoSource* source, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = source;
    return ::epoll_ctl(state->epoll, EPOLL_CTL_MOD, fd, &ev) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

DWORD IoLoop::Replace(IoSource* old, std::shared_ptr<IoSource> next, int fd, uint32_t events) {
    IoSource* key = next.get();
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->sources.emplace(key, std::move(next));
        state->descriptors.emplace(key, fd);
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = key;
    const bool moved = ::epoll_ctl(state->epoll, EPOLL_CTL_MOD, fd, &ev) == 0;
    const DWORD error = moved ? ERROR_SUCCESS : ErrorFromErrno(errno);
    std::lock_guard<std::mutex> lock(state->mutex);
    IoSource* gone = moved ? old : key;
    auto it = state->sources.find(gone);
    if (it != state->sources.end()) {
        state->removed.push_back(std::move(it->second));
        state->sources.erase(it);
        state->descriptors.erase(gone);
    }
    return error;
}

void IoLoop::Remove(IoSource* source) {
    std::lock_guard<std::mutex> lock(state->mutex);
    auto it = state->sources.find(source);
    if (it == state->sources.end()) {
        return;
    }
    ::epoll_ctl(state->epoll, EPOLL_CTL_DEL, state->descriptors[source], nullptr);
    state->removed.push_back(std::move(it->second));
    state->sources.erase(it);
    state->descriptors.erase(source);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(state->wake, &one, sizeof one);
}

void IoLoop::AddTimer(std::chrono::steady_clock::time_point when, std::weak_ptr<IoSource> source) {
    state->timers.emplace(when, std::move(source));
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
        for (int i = 0; i < count; ++i) {
            if (events[i].data.ptr == nullptr) {
                uint64_t value;
                [[maybe_unused]] ssize_t got = ::read(state->wake, &value, sizeof value);
                continue;
            }
            static_cast<IoSource*>(events[i].data.ptr)->OnIoReady(events[i].events);
        }
        const auto now = std::chrono::steady_clock::now();
        while (!state->timers.empty() && state->timers.begin()->first <= now) {
            std::shared_ptr<IoSource> due = state->timers.begin()->second.lock();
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
