// The process's I/O thread: one epoll set whose events reach IoSource objects.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace winapi {

class IoSource {
public:
    virtual ~IoSource() = default;
    // Runs on the I/O thread with the events epoll reported.
    virtual void OnIoReady(uint32_t events) = 0;
    // Runs on the I/O thread when a timer set with AddTimer is due.
    virtual void OnTimer() {}
};

class IoLoop {
public:
    // The loop, started on first use; null with `error` set when it cannot be.
    static IoLoop* Get(DWORD& error);

    // The loop keeps `source` alive until Remove; events may arrive before Add returns.
    DWORD Add(std::shared_ptr<IoSource> source, int fd, uint32_t events);
    // Gives the descriptor registered for `old` to `next`, with no moment in
    // which neither receives its events.
    DWORD Replace(IoSource* old, std::shared_ptr<IoSource> next, int fd, uint32_t events);
    // Changes the events wanted from a source that Add registered.
    DWORD Modify(IoSource* source, int fd, uint32_t events);
    // No event reaches the source once this returns, except one the I/O thread
    // is handling right now; the loop's reference goes only after that, so a
    // source is never freed under its own handler.
    void Remove(IoSource* source);

    // I/O thread only. A timer whose source no longer needs it is cancelled
    // with the id AddTimer gave; one that is due or gone already is ignored.
    struct TimerId {
        std::chrono::steady_clock::time_point when;
        uint64_t serial = 0;
    };
    TimerId AddTimer(std::chrono::steady_clock::time_point when, std::weak_ptr<IoSource> source);
    void CancelTimer(const TimerId& id);

private:
    struct State;
    explicit IoLoop(State* state) : state(state) {}
    void Run();
    State* state;
};

}  // namespace winapi
