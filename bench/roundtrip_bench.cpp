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

#include <iostream>

namespace {

constexpr int connectTimeoutMs = 10000;
constexpr int idleTimeoutMs = 30000;  // a client that stops answering fails the run

unsigned Count(const std::string& text) { return static_cast<unsigned>(std::stoul(text)); }

void ServeRawRoundTrips(int fd) {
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

double MicrosPerTrip(const std::vector<std::string>& lines) {
    return ResultValue(lines, "elapsed_ns") / ResultValue(lines, "count") / 1000.0;
}

}  // namespace

double RawRoundTripMicros(unsigned warmup, unsigned count) {
    const std::string path = ScratchDir() + "/" + UniqueName("raw");
    const int listenFd = ListenUnix(path);
    try {
        auto child = StartSelf(
            {"raw-roundtrip-client", path, std::to_string(warmup), std::to_string(count)});
        const int fd = AcceptUnix(listenFd, connectTimeoutMs);
        try {
            ServeRawRoundTrips(fd);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        ::close(listenFd);
        ::unlink(path.c_str());
        return MicrosPerTrip(FinishChild(*child, idleTimeoutMs));
    } catch (...) {
        ::close(listenFd);
        ::unlink(path.c_str());
        throw;
    }
}

double PipeRoundTripMicros(unsigned warmup, unsigned count) {
    const std::string stem = UniqueName("roundtrip");
    UniqueHandle instance = CreateServerInstance(PipePath(stem));
    auto child =
        StartSelf({"pipe-roundtrip-client", stem, std::to_string(warmup), std::to_string(count)});
    WaitForClient(instance.get(), connectTimeoutMs);
    ServeRoundTrips(instance.get(), idleTimeoutMs);
    ::DisconnectNamedPipe(instance.get());
    return MicrosPerTrip(FinishChild(*child, idleTimeoutMs));
}

int RawRoundTripClientRole(const std::vector<std::string>& args) {
    if (args.size() != 3) {
        throw BenchError("usage: raw-roundtrip-client PATH WARMUP COUNT");
    }
    const unsigned warmup = Count(args[1]);
    const unsigned count = Count(args[2]);
    const int fd = ConnectUnix(args[0]);
    const std::vector<unsigned char>& request = RequestBytes();
    unsigned char reply[2048];
    const auto trip = [&] {
        WriteFrame(fd, request.data(), static_cast<uint32_t>(request.size()));
        if (ReadFrame(fd, reply, sizeof reply) != static_cast<long>(replySize)) {
            throw BenchError("raw client: reply missing or of the wrong size");
        }
    };
    const double elapsed = TimeRepeated(warmup, count, trip);
    ::close(fd);
    std::cout << ResultLine({{"elapsed_ns", elapsed}, {"count", count}}) << std::endl;
    return 0;
}

int PipeRoundTripClientRole(const std::vector<std::string>& args) {
    if (args.size() != 3) {
        throw BenchError("usage: pipe-roundtrip-client STEM WARMUP COUNT");
    }
    const unsigned count = Count(args[2]);
    double elapsed = 0;
    {
        CPipeClient client(PipePath(args[0]), connectTimeoutMs);
        elapsed = client.TimeRoundTrips(Count(args[1]), count);
    }
    std::cout << ResultLine({{"elapsed_ns", elapsed}, {"count", count}}) << std::endl;
    return 0;
}
