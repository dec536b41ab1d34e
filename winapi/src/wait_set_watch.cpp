// The I/O thread's looks at wait sets that nobody waits in (wait_set_watch.h).
#include "wait_set_watch.h"

#include "io_loop.h"
#include "wait_set.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace winapi {
namespace {

// How long a read's data may wait for a set nobody waits in, at most twice
// over: a look finds the set alone, the next gives its sockets back.
constexpr auto kLookEvery = std::chrono::milliseconds(20);

class SetWatch final : public IoSource {
public:
    // Null when the I/O thread or the descriptor cannot be had: reads of a
    // set left alone then wait for its next wait, as they would without this.
    static SetWatch* Get() {
        static SetWatch* watch = Start();
        return watch;
    }

    bool Looking() const { return looking.load(std::memory_order_relaxed); }

    void Wake() {
        if (looking.exchange(true)) {
            return;
        }
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
    }

    void OnIoReady(uint32_t) override {
        uint64_t count;
        while (::read(fd, &count, sizeof count) > 0) {
        }
        Arm();
    }

    void OnTimer() override {
        armed = false;
        ++look;
        if (WaitSet::LookAtAll(look)) {
            Arm();
            return;
        }
        // A wait that ended during the look found the looks on and left them
        // to go on: look once more, at the same count, after saying they stop.
        looking.store(false);
        if (WaitSet::LookAtAll(look) && !looking.exchange(true)) {
            Arm();
        }
    }

private:
    static SetWatch* Start() {
        DWORD error = ERROR_SUCCESS;
        IoLoop* loop = IoLoop::Get(error);
        if (loop == nullptr) {
            return nullptr;
        }
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) {
            return nullptr;
        }
        // Never removed from the loop, whose reference keeps it for good:
        // waits may end while static destructors run.
        std::shared_ptr<SetWatch> watch(new SetWatch(loop, fd));
        watch->self = watch;
        if (loop->Add(watch, fd, EPOLLIN) != ERROR_SUCCESS) {
            ::close(fd);
            return nullptr;
        }
        return watch.get();
    }

    SetWatch(IoLoop* loop, int fd) : loop(loop), fd(fd) {}

    // I/O thread only.
    void Arm() {
        if (!armed) {
            loop->AddTimer(std::chrono::steady_clock::now() + kLookEvery, self);
            armed = true;
        }
    }

    IoLoop* const loop;
    const int fd;
    std::weak_ptr<SetWatch> self;
    std::atomic<bool> looking{false};  // a look is due: the waits need not wake the I/O thread
    bool armed = false;                // I/O thread only
    uint64_t look = 0;                 // I/O thread only; no look is 0
};

}  // namespace

void NoteSetWaitEnded(WaitSet& set) {
    set.Visited();
    if (!set.MayHoldSockets()) {
        return;  // and a program without pipe reads gets no I/O thread for it
    }
    SetWatch* watch = SetWatch::Get();
    // The set's thread count last: the waits of a busy pool find the looks on.
    if (watch != nullptr && !watch->Looking() && set.Waiting() == 0) {
        watch->Wake();  // the last thread out: nobody else watches the set's sockets
    }
}

}  // namespace winapi
