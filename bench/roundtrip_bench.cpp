// Round trips through a raw Unix socket and through the pipe layer.
#include "roundtrip_bench.h"

#include "child_process.h"
#include "messages.h"
#include "pipe_ends.h"
#include "posix_error.h"
#include "raw_socket.h"
#include "result_line.h"
#include "scratch_dir.h"
#include "timing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <thread>

namespace {

// Times the same request and reply over a raw Unix socket and over a pipe, between this process
// and a child it starts. InterleavedRoundTrips opens both server ends, starts the child, and
// serves the socket on a second thread and the pipe on its own. RoundTripClientRole runs in the
// child, connects to the socket first and the pipe second, and prints its totals as a result line.
// The server reads that line after the child has closed both connections and turns the totals into
// microseconds per trip.
constexpr int connectTimeoutMs = 10000;
constexpr int idleTimeoutMs = 30000;  // a client that stops answering fails the run

unsigned Count(const std::string& text) { return static_cast<unsigned>(std::stoul(text)); }

void ServeRawRoundTrips(int fd) {
    // Bounds each read, so that a silent client makes ReadFrame throw instead of blocking this
    // thread, and the join on it, for good.
    const timeval idle{idleTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    const std::vector<unsigned char>& reply = ReplyBytes();
    unsigned char request[256];
    for (;;) {
        const long size = ReadFrame(fd, request, sizeof request);
        if (size < 0) {
            return;
        }
        if (static_cast<size_t>(size) != requestSize) {
            throw BenchError("raw server received " + std::to_string(size) + " bytes");
        }
        WriteFrame(fd, reply.data(), static_cast<uint32_t>(reply.size()));
    }
}

}  // namespace

RoundTripPair InterleavedRoundTrips(unsigned warmup, unsigned count, unsigned blocks) {
    const std::string path = ScratchDir() + "/" + UniqueName("raw");
    const std::string stem = UniqueName("roundtrip");
    const int listenFd = ListenUnix(path);
    std::thread rawServer;
    // An exception leaving a thread's function would end the process, so the thread stores it
    // here; it is read only after the join.
    std::exception_ptr rawFailure;
    try {
        // Both server ends exist before the child starts, so it finds something to connect to at
        // once.
        UniqueHandle instance = CreateServerInstance(PipePath(stem));
        auto child = StartSelf({"roundtrip-client", path, stem, std::to_string(warmup),
                                std::to_string(count), std::to_string(blocks)});
        const int fd = AcceptUnix(listenFd, connectTimeoutMs);
        // Both ends are served at once; the client uses one at a time.
        rawServer = std::thread([fd, &rawFailure] {
            try {
                ServeRawRoundTrips(fd);
            } catch (...) {
                rawFailure = std::current_exception();
            }
            ::close(fd);
        });
        WaitForClient(instance.get(), connectTimeoutMs);
        // Returns once the client has closed its pipe end, so the child can then be waited for.
        ServeRoundTrips(instance.get(), idleTimeoutMs);
        ::DisconnectNamedPipe(instance.get());
        const std::vector<std::string> lines = FinishChild(*child, idleTimeoutMs);
        rawServer.join();
        if (rawFailure) {
            std::rethrow_exception(rawFailure);
        }
        ::close(listenFd);
        ::unlink(path.c_str());
        const double trips = ResultValue(lines, "count");
        // Total nanoseconds over trips, then over 1000: 50,000,000 ns for 1000 trips gives 50
        // microseconds.
        return {ResultValue(lines, "raw_ns") / trips / 1000.0, ResultValue(lines, "pipe_ns") / trips / 1000.0};
    } catch (...) {
        if (rawServer.joinable()) {
            rawServer.join();  // ends with the client, which is gone by now
        }
        ::close(listenFd);
        ::unlink(path.c_str());
        throw;
    }
}

int RoundTripClientRole(const std::vector<std::string>& args) {
    if (args.size() != 5) {
        throw BenchError("usage: roundtrip-client PATH STEM WARMUP COUNT BLOCKS");
    }
    const unsigned warmup = Count(args[2]);
    const unsigned count = Count(args[3]);
    // No more blocks than trips, and at least one, so that the divisions by blocks below hold even
    // for a BLOCKS or COUNT of 0.
    const unsigned blocks = std::max(1u, std::min(Count(args[4]), count));
    const int fd = ConnectUnix(args[0]);
    double rawNs = 0;
    double pipeNs = 0;
    {
        // The client lives in this inner scope so that its pipe handle closes before the result is
        // printed, which lets the server's pipe loop end.
        CPipeClient client(PipePath(args[1]), connectTimeoutMs);
        const std::vector<unsigned char>& request = RequestBytes();
        unsigned char reply[2048];
        const auto rawTrip = [&] {
            WriteFrame(fd, request.data(), static_cast<uint32_t>(request.size()));
            if (ReadFrame(fd, reply, sizeof reply) != static_cast<long>(replySize)) {
                throw BenchError("raw client: reply missing or of the wrong size");
            }
        };
        const auto pipeTrip = [&] { client.RoundTrip(); };
        // Both paths are warmed up before the first block, and the results are dropped.
        TimeRepeated(warmup, 0, rawTrip);
        TimeRepeated(warmup, 0, pipeTrip);
        // Blocks in turn, each first in every other pair, so that both see
        // the same states of a machine whose wake-up latency changes.
        for (unsigned block = 0; block < blocks; ++block) {
            // The remainder goes one each to the first blocks: 10 trips in 4 blocks run as 3, 3, 2
            // and 2, so the sum is exactly count.
            const unsigned trips = count / blocks + (block < count % blocks ? 1 : 0);
            if (block % 2 == 0) {
                rawNs += TimeRepeated(0, trips, rawTrip);
                pipeNs += TimeRepeated(0, trips, pipeTrip);
            } else {
                pipeNs += TimeRepeated(0, trips, pipeTrip);
                rawNs += TimeRepeated(0, trips, rawTrip);
            }
        }
    }
    ::close(fd);
    std::cout << ResultLine({{"raw_ns", rawNs}, {"pipe_ns", pipeNs}, {"count", count}}) << std::endl;
    return 0;
}
