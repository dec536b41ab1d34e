// Echo clients over raw sockets or pipes, one thread each.
#include "echo_clients.h"

#include "bench_error.h"
#include "messages.h"
#include "pipe_ends.h"
#include "raw_socket.h"
#include "result_line.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Opens every connection on the main thread, gives each a thread of its own, and counts the round
// trips made between a shared start and a shared stop. The connection classes put the transport
// behind one RoundTrip call, so a single loop drives raw sockets, answered pipes and echoing
// pipes. CStartLine holds the threads once warm-up is done, and an atomic flag ends their loops.
// The result line is printed before the wait for end of input, with the connections still open.
constexpr DWORD openTimeoutMs = 10000;

class CEchoConnection {
public:
    // Virtual because the connections are destroyed through this base, and the raw one closes its
    // socket in its destructor.
    virtual ~CEchoConnection() = default;
    virtual void RoundTrip() = 0;
};

class CRawEchoConnection : public CEchoConnection {
public:
    explicit CRawEchoConnection(const std::string& path) : fd(ConnectUnix(path)) {}
    ~CRawEchoConnection() override { ::close(fd); }

    void RoundTrip() override {
        const std::vector<unsigned char>& request = RequestBytes();
        WriteFrame(fd, request.data(), static_cast<uint32_t>(request.size()));
        unsigned char reply[2048];
        if (ReadFrame(fd, reply, sizeof reply) != static_cast<long>(replySize)) {
            throw BenchError("raw echo client: reply missing or of the wrong size");
        }
    }

private:
    int fd;
};

class CPipeEchoConnection : public CEchoConnection {
public:
    explicit CPipeEchoConnection(const std::string& stem) : client(PipePath(stem), openTimeoutMs) {}
    void RoundTrip() override { client.RoundTrip(); }

private:
    CPipeClient client;
};

// Against a server that echoes: the request comes back as it went.
class CPipeEchoBackConnection : public CEchoConnection {
public:
    explicit CPipeEchoBackConnection(const std::string& stem) : client(PipePath(stem), openTimeoutMs) {}

    void RoundTrip() override {
        const std::vector<unsigned char>& request = RequestBytes();
        client.Write(request.data(), static_cast<DWORD>(request.size()));
        unsigned char echo[2048];
        if (client.Read(echo, sizeof echo) != requestSize) {
            throw BenchError("pipe echo client: echo of the wrong size");
        }
    }

private:
    CPipeClient client;
};

// Holds the threads until every one has done its warm-up, then lets them go
// at once and stops them at once.
class CStartLine {
public:
    explicit CStartLine(unsigned runners) : waiting(runners) {}

    // Each thread must arrive exactly once: with 3 runners the third arrival takes waiting to 0
    // and wakes WaitForAll, and a fourth would wrap the unsigned count. Runners and the main
    // thread share one condition variable, hence notify_all; woken runners sleep on until started
    // is set.
    void ArriveAndWait() {
        std::unique_lock<std::mutex> hold(lock);
        if (--waiting == 0) {
            changed.notify_all();
        }
        changed.wait(hold, [this] { return started; });
    }
    void WaitForAll() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return waiting == 0; });
    }
    void Start() {
        std::lock_guard<std::mutex> hold(lock);
        started = true;
        changed.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    unsigned waiting;
    bool started = false;
};

}  // namespace

int EchoClientsRole(const std::vector<std::string>& args) {
    if (args.size() != 5 || (args[0] != "raw" && args[0] != "pipe" && args[0] != "pipe-echo")) {
        throw BenchError("usage: echo-clients raw|pipe|pipe-echo ADDRESS CLIENTS DURATION_MS WARMUP");
    }
    const bool raw = args[0] == "raw";
    const bool echoBack = args[0] == "pipe-echo";
    const unsigned count = static_cast<unsigned>(std::stoul(args[2]));
    const auto duration = std::chrono::milliseconds(std::stoul(args[3]));
    const unsigned warmup = static_cast<unsigned>(std::stoul(args[4]));

    // One at a time, in the order the server accepts them.
    std::vector<std::unique_ptr<CEchoConnection>> connections;
    for (unsigned i = 0; i < count; ++i) {
        if (raw) {
            connections.push_back(std::make_unique<CRawEchoConnection>(args[1]));
        } else if (echoBack) {
            connections.push_back(std::make_unique<CPipeEchoBackConnection>(args[1]));
        } else {
            connections.push_back(std::make_unique<CPipeEchoConnection>(args[1]));
        }
    }

    CStartLine startLine(count);
    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> replies{0};
    std::mutex failureLock;
    std::string failure;
    std::vector<std::thread> threads;
    for (auto& connection : connections) {
        threads.emplace_back([&, c = connection.get()] {
            unsigned long long mine = 0;
            bool arrived = false;
            try {
                for (unsigned i = 0; i < warmup; ++i) {
                    c->RoundTrip();
                }
                // Set before the wait, so that a failure in the timed loop does not arrive a
                // second time.
                arrived = true;
                startLine.ArriveAndWait();
                // Relaxed is enough, as the flag publishes no other data. A trip under way when it
                // is set is still finished and counted.
                while (!stop.load(std::memory_order_relaxed)) {
                    c->RoundTrip();
                    ++mine;
                }
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> hold(failureLock);
                // The first failure is the one reported; later ones are often just its
                // consequence.
                if (failure.empty()) {
                    failure = e.what();
                }
                stop = true;
                // A thread that fails in warm-up must still arrive, or WaitForAll would never
                // return and the process would hang.
                if (!arrived) {
                    startLine.ArriveAndWait();
                }
            }
            // Added once per thread, so the timed loop does not contend for a shared counter.
            replies += mine;
        });
    }

    startLine.WaitForAll();
    const auto start = std::chrono::steady_clock::now();
    startLine.Start();
    std::this_thread::sleep_for(duration);
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Taken after the joins, so the time covers the last trips too: if they end 2 ms after a 1000
    // ms sleep, their replies are divided by about 1002 ms.
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start;
    if (!failure.empty()) {
        throw BenchError("echo client: " + failure);
    }
    std::cout << ResultLine({{"replies", static_cast<double>(replies.load())},
                             {"elapsed_ns", elapsed.count()}})
              << std::endl;

    char ignored[64];
    // Blocks until end of input or a read error; connections is still in scope, so the server
    // keeps every client meanwhile.
    while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
    return 0;
}
