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

private:
    friend class IoLoop;
    // While registered (the loop's lock): the loop's reference and the
    // descriptor. Kept here rather than in a table of the loop's: a
    // connection's two sources then cost no block of their own.
    std::shared_ptr<IoSource> loopReference;
    int loopFd = -1;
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
    // Under the state's lock. Takes the loop's reference to a source (none
    // when it is registered already); the key is the pointer.
    IoSource* Track(std::shared_ptr<IoSource> source, int fd);
    // Under the state's lock. Hands the loop's reference, if it has one, to
    // the sources freed between batches.
    void Retire(IoSource* key);
    void Run();
    State* state;
};

}  // namespace winapi
