// Completion ports beyond the conformance table: which waits count a port's
// thread as blocked, threads that end or move to another port, arguments
// that Windows would fault on, and the port under load (packets exactly
// once, never more running threads than the concurrency value).
#include "pipe_test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kLostMs = 10000;

bool WaitUntil(const std::function<bool()>& condition, DWORD ms = kLostMs) {
    for (DWORD waited = 0; !condition(); ++waited) {
        if (waited >= ms) {
            return false;
        }
        Sleep(1);
    }
    return true;
}

HANDLE NewPort(DWORD concurrency) {
    return CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, concurrency);
}

// GetQueuedCompletionStatus, reporting the key, or -1 when no packet came.
long long TakeKey(HANDLE port, DWORD ms = kLostMs) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    if (!GetQueuedCompletionStatus(port, &bytes, &key, &ov, ms) && ov == nullptr) {
        return -1;
    }
    return static_cast<long long>(key);
}

TEST(CompletionPort, AMissingOutParameterLosesNoPacket) {
    HANDLE port = NewPort(0);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 1, 42, nullptr));
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    struct Call {
        const char* what;
        std::function<BOOL()> call;
    };
    OVERLAPPED_ENTRY entry{};
    ULONG removed = 0;
    const Call calls[] = {
        {"no byte count", [&] { return GetQueuedCompletionStatus(port, nullptr, &key, &ov, 0); }},
        {"no key", [&] { return GetQueuedCompletionStatus(port, &bytes, nullptr, &ov, 0); }},
        {"no OVERLAPPED", [&] { return GetQueuedCompletionStatus(port, &bytes, &key, nullptr, 0); }},
        {"Ex with no entries", [&] { return GetQueuedCompletionStatusEx(port, nullptr, 1, &removed, 0, FALSE); }},
        {"Ex with a count of 0", [&] { return GetQueuedCompletionStatusEx(port, &entry, 0, &removed, 0, FALSE); }},
        {"Ex with no count removed", [&] { return GetQueuedCompletionStatusEx(port, &entry, 1, nullptr, 0, FALSE); }},
    };
    for (const Call& c : calls) {
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << c.what;
    }
    EXPECT_EQ(42, TakeKey(port, 0)) << "the packet was lost";
    CloseHandle(port);
}

// One way for a thread to block, and how to let it go again.
struct Blocking {
    const char* name;
    std::function<void()> block;
    std::function<void()> release;
};

// Both ends of a pipe for synchronous I/O.
struct SyncPair {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    ~SyncPair() {
        CloseHandle(client);
        CloseHandle(server);
    }
};

// With a concurrency value of 1, a thread of the port that blocks in each of
// winapi's waits lets a waiting thread take the next packet. A thread that
// computes instead holds it back.
TEST(CompletionPort, ABlockedThreadLetsAnotherRun) {
    HANDLE events[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    pipetest::Pair overlapped;
    pipetest::Connect(overlapped);
    SyncPair sync;
    const std::string name = pipetest::UniqueName();
    sync.server = CreateNamedPipeW(pipetest::PipeName(name).c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 256, 256, 0, nullptr);
    ASSERT_NE(sync.server, INVALID_HANDLE_VALUE);
    sync.client = CreateFileW(pipetest::PipeName(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(sync.client, INVALID_HANDLE_VALUE);
    std::atomic<bool> stop{false};
    char buffer[64];
    DWORD bytes = 0;
    const auto write = [&](HANDLE to) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!WriteFile(to, "x", 1, &bytes, &ov)) {
            GetOverlappedResult(to, &ov, &bytes, TRUE);
        }
        CloseHandle(ov.hEvent);
    };
    const Blocking kinds[] = {
        {"WaitForSingleObject", [&] { WaitForSingleObject(events[0], kLostMs); }, [&] { SetEvent(events[0]); }},
        {"WaitForMultipleObjects", [&] { WaitForMultipleObjects(2, events, FALSE, kLostMs); },
         [&] { SetEvent(events[1]); }},
        {"Sleep", [&] { Sleep(1000); }, [] {}},
        {"a synchronous ReadFile", [&] { ReadFile(sync.server, buffer, sizeof buffer, &bytes, nullptr); },
         // Its own count: the reader's call writes `bytes` meanwhile.
         [&] { DWORD written = 0; WriteFile(sync.client, "x", 1, &written, nullptr); }},
        {"GetOverlappedResult of an eventless read",
         [&] {
             OVERLAPPED ov{};
             DWORD got = 0;
             if (!ReadFile(overlapped.server, buffer, sizeof buffer, &got, &ov) && GetLastError() == ERROR_IO_PENDING) {
                 GetOverlappedResult(overlapped.server, &ov, &got, TRUE);
             }
         },
         [&] { write(overlapped.client); }},
        {"nothing but computing",
         [&] {
             while (!stop.load()) {
             }
         },
         [&] { stop = true; }},
    };
    enum : ULONG_PTR { kQuit, kBlock, kWork };
    for (const Blocking& kind : kinds) {
        SCOPED_TRACE(kind.name);
        HANDLE port = NewPort(1);
        ASSERT_NE(port, nullptr);
        std::atomic<int> workBy{-1};
        std::atomic<int> blockedBy{-1};
        const auto body = [&](int self) {
            for (;;) {
                const long long key = TakeKey(port);
                if (key == kBlock) {
                    blockedBy = self;
                    kind.block();
                } else if (key == kWork) {
                    workBy = self;
                } else {
                    return;
                }
            }
        };
        std::thread first([&] { body(0); });
        std::thread second([&] { body(1); });
        Sleep(50);
        PostQueuedCompletionStatus(port, 0, kBlock, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return blockedBy.load() != -1; }));
        Sleep(20);  // inside its wait by now; if not, it lets the other go once it is
        PostQueuedCompletionStatus(port, 0, kWork, nullptr);
        const bool released = WaitUntil([&] { return workBy.load() != -1; }, 300);
        kind.release();
        if (std::string(kind.name) == "nothing but computing") {
            EXPECT_FALSE(released) << "a waiting thread ran while the port's only running thread computed";
        } else {
            EXPECT_TRUE(released) << "no thread ran while the port's running thread was blocked";
            EXPECT_EQ(1 - blockedBy.load(), workBy.load());
        }
        PostQueuedCompletionStatus(port, 0, kQuit, nullptr);
        PostQueuedCompletionStatus(port, 0, kQuit, nullptr);
        first.join();
        second.join();
        CloseHandle(port);
    }
    CloseHandle(events[0]);
    CloseHandle(events[1]);
}

// A thread that took a packet and then ends, or goes on to wait on another
// port, no longer runs on the first: a thread waiting there is released.
TEST(CompletionPort, AThreadThatGoesLetsAnotherRun) {
    for (const bool moves : {false, true}) {
        SCOPED_TRACE(moves ? "moves to another port" : "ends");
        HANDLE port = NewPort(1);
        HANDLE other = NewPort(1);
        ASSERT_NE(port, nullptr);
        ASSERT_NE(other, nullptr);
        // Whichever thread takes the first packet goes; the other stays.
        std::atomic<int> goer{-1};
        std::atomic<long long> stayerGot{-2};
        const auto body = [&](int self) {
            const long long key = TakeKey(port);
            int none = -1;
            if (key == 1 && goer.compare_exchange_strong(none, self)) {
                if (moves) {
                    TakeKey(other);
                }
                return;
            }
            stayerGot = key;
        };
        std::thread threads[2] = {std::thread(body, 0), std::thread(body, 1)};
        Sleep(50);
        PostQueuedCompletionStatus(port, 0, 1, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return goer.load() != -1; }));
        if (!moves) {
            threads[goer.load()].join();
        }
        Sleep(20);  // waiting on the other port by now; if not, it leaves the first once it does
        PostQueuedCompletionStatus(port, 0, 2, nullptr);
        EXPECT_TRUE(WaitUntil([&] { return stayerGot.load() == 2; }, 2000));
        PostQueuedCompletionStatus(port, 0, 0, nullptr);
        PostQueuedCompletionStatus(other, 0, 0, nullptr);
        for (std::thread& t : threads) {
            if (t.joinable()) {
                t.join();
            }
        }
        CloseHandle(port);
        CloseHandle(other);
    }
}

// Many threads take packets that other threads post and that pipe I/O
// completes, through GetQueuedCompletionStatus and ...Ex: every packet comes
// out once, and no more threads are between two calls at once than the
// concurrency value allows (they only compute there).
TEST(CompletionPort, UnderLoadEveryPacketOnceAndConcurrencyHeld) {
    constexpr DWORD kConcurrency = 2;
    constexpr int kTakers = 6;
    constexpr int kPosters = 3;
    constexpr int kPostsEach = 5000;
    constexpr int kPipes = 4;
    constexpr int kMessages = 300;
    HANDLE port = NewPort(kConcurrency);
    ASSERT_NE(port, nullptr);
    std::vector<std::unique_ptr<pipetest::Pair>> pipes;
    struct Reader {
        OVERLAPPED ov{};
        char buffer[16];
        std::atomic<int> received{0};
    };
    std::vector<Reader> readers(kPipes);
    for (int i = 0; i < kPipes; ++i) {
        pipes.push_back(std::make_unique<pipetest::Pair>());
        pipetest::Connect(*pipes.back());
        ASSERT_EQ(port, CreateIoCompletionPort(pipes[i]->server, port, 1000 + i, 0));
    }
    const auto startRead = [&](int i) {
        DWORD got = 0;
        readers[i].ov = OVERLAPPED{};
        // Completed within the call or pending, the packet comes either way.
        return ReadFile(pipes[i]->server, readers[i].buffer, sizeof readers[i].buffer, &got, &readers[i].ov) ||
               GetLastError() == ERROR_IO_PENDING;
    };
    for (int i = 0; i < kPipes; ++i) {
        ASSERT_TRUE(startRead(i));
    }
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::atomic<int> quits{0};
    std::vector<std::atomic<int>> seen(kPosters * kPostsEach);
    std::atomic<bool> readFailed{false};
    const auto handle = [&](const OVERLAPPED_ENTRY& e) {
        if (e.lpCompletionKey >= 1000) {
            const int i = static_cast<int>(e.lpCompletionKey - 1000);
            if (e.Internal != 0 || e.lpOverlapped != &readers[i].ov) {
                readFailed = true;
                return;
            }
            // One read per pipe is pending at a time: nobody else touches this reader now.
            if (++readers[i].received < kMessages && !startRead(i)) {
                readFailed = true;
            }
        } else if (e.lpCompletionKey == 1) {
            seen[reinterpret_cast<uintptr_t>(e.lpOverlapped)].fetch_add(1);
        } else {
            quits.fetch_add(1);
        }
    };
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t) {
        takers.emplace_back([&, t] {
            bool quit = false;
            while (!quit) {
                OVERLAPPED_ENTRY entries[4];
                ULONG n = 0;
                if (t % 2 == 0) {
                    DWORD bytes = 0;
                    ULONG_PTR key = 0;
                    OVERLAPPED* ov = nullptr;
                    const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ov, kLostMs);
                    if (!ok && ov == nullptr) {
                        return;  // timed out: the test fails on the counts
                    }
                    entries[0] = OVERLAPPED_ENTRY{key, ov, ok ? 0 : GetLastError(), bytes};
                    n = 1;
                } else if (!GetQueuedCompletionStatusEx(port, entries, 4, &n, kLostMs, FALSE)) {
                    return;
                }
                const int now = inside.fetch_add(1) + 1;
                int seenMost = mostInside.load();
                while (now > seenMost && !mostInside.compare_exchange_weak(seenMost, now)) {
                }
                for (ULONG i = 0; i < n; ++i) {
                    if (entries[i].lpCompletionKey == 0 && quit) {
                        PostQueuedCompletionStatus(port, 0, 0, nullptr);  // another taker's
                        continue;
                    }
                    quit = quit || entries[i].lpCompletionKey == 0;
                    handle(entries[i]);
                }
                inside.fetch_sub(1);
            }
        });
    }
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPostsEach; ++i) {
                const uintptr_t id = static_cast<uintptr_t>(p * kPostsEach + i);
                PostQueuedCompletionStatus(port, 0, 1, reinterpret_cast<OVERLAPPED*>(id));
            }
        });
    }
    std::vector<std::thread> writers;
    for (int i = 0; i < kPipes; ++i) {
        writers.emplace_back([&, i] {
            for (int m = 0; m < kMessages; ++m) {
                OVERLAPPED ov{};
                ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                DWORD written = 0;
                if (!WriteFile(pipes[i]->client, "message", 8, &written, &ov)) {
                    GetOverlappedResult(pipes[i]->client, &ov, &written, TRUE);
                }
                CloseHandle(ov.hEvent);
            }
        });
    }
    for (auto& t : posters) {
        t.join();
    }
    for (auto& t : writers) {
        t.join();
    }
    ASSERT_TRUE(WaitUntil([&] {
        int done = 0;
        for (int i = 0; i < kPipes; ++i) {
            done += readers[i].received == kMessages ? 1 : 0;
        }
        return done == kPipes || readFailed.load();
    }));
    // Posted only now: a quit that overtook a message would leave a taker short.
    for (int t = 0; t < kTakers; ++t) {
        PostQueuedCompletionStatus(port, 0, 0, nullptr);
    }
    for (auto& t : takers) {
        t.join();
    }
    EXPECT_FALSE(readFailed.load());
    EXPECT_EQ(kTakers, quits.load()) << "a taker ended before its quit";
    int lost = 0;
    int doubled = 0;
    for (auto& count : seen) {
        lost += count.load() == 0 ? 1 : 0;
        doubled += count.load() > 1 ? 1 : 0;
    }
    EXPECT_EQ(0, lost);
    EXPECT_EQ(0, doubled);
    EXPECT_LE(mostInside.load(), static_cast<int>(kConcurrency));
    CloseHandle(port);
}

}  // namespace
