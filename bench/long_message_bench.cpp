// Long messages one after the other, each written whole and waited for
// before the next, as a program writes them; the reader takes each in one
// read and times the lot.
#include "long_message_bench.h"

#include "bench_error.h"
#include "child_process.h"
#include "pipe_ends.h"
#include "posix_error.h"
#include "raw_socket.h"
#include "scratch_dir.h"

#include <cerrno>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

namespace {

// Measures one-way throughput of 1 MiB messages through the pipe layer and through a raw Unix
// socket. For each figure this process creates the reading end, starts itself again as the writer,
// accepts the connection, reads the agreed number of messages and waits for the child to finish.
// The clock starts once the first message is in, which keeps process start-up out of the result.
// RunLongMessageBench repeats both measurements and reports the pipe figure, the raw figure and
// their ratio.
constexpr DWORD kMessageSize = 1 << 20;
constexpr int kConnectTimeoutMs = 10000;
constexpr DWORD kIdleTimeoutMs = 30000;

std::vector<unsigned char> MessageBytes() {
    std::vector<unsigned char> bytes(kMessageSize);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The second term shifts the pattern by one for each 4096-byte block: byte 0 is 0 and byte
        // 1 is 31, while byte 4096 is 1. The readers check sizes only, not these values.
        bytes[i] = static_cast<unsigned char>(i * 31 + i / 4096);
    }
    return bytes;
}

// The baseline's long frame: the 4-byte length and the bytes in one
// sendmsg, from the caller's buffer as the pipe layer sends.
void WriteLongFrame(int fd, const std::vector<unsigned char>& message) {
    uint32_t size = static_cast<uint32_t>(message.size());
    // Counts length bytes and message bytes together, so a 1 MiB message is finished at 1048580.
    size_t done = 0;
    const size_t total = sizeof size + message.size();
    while (done < total) {
        iovec parts[2];
        int count = 0;
        if (done < sizeof size) {
            parts[count++] = {reinterpret_cast<char*>(&size) + done, sizeof size - done};
        }
        // Finds where to resume after a partial send. With done at 2, the first part is the last 2
        // bytes of the length and the body starts at 0; with done at 1004, the length is out and
        // the single part starts at body byte 1000.
        const size_t body = done < sizeof size ? 0 : done - sizeof size;
        // iovec has no const form; sendmsg only reads from the buffer.
        parts[count++] = {const_cast<unsigned char*>(message.data()) + body, message.size() - body};
        msghdr header{};
        header.msg_iov = parts;
        header.msg_iovlen = count;
        const ssize_t n = ::sendmsg(fd, &header, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            ThrowErrno("sendmsg");
        }
    }
}

unsigned Count(const std::string& text) { return static_cast<unsigned>(std::stoul(text)); }

using Clock = std::chrono::steady_clock;

// MiB per second over the messages after the first (which waits for the writer to start).
double MebibytesPerSecond(Clock::time_point first, Clock::time_point last, unsigned messages) {
    // Each message is 1 MiB, so the number of messages is also the number of MiB. With 400
    // messages, 399 are timed; if they take 0.5 s the result is 798. At least two messages are
    // needed for a meaningful figure.
    const std::chrono::duration<double> elapsed = last - first;
    return (messages - 1) / elapsed.count();
}

double RawMebibytesPerSecond(unsigned messages) {
    const std::string path = ScratchDir() + "/" + UniqueName("long-raw");
    // The socket listens before the child exists, so the writer's connect cannot come too early.
    const int listenFd = ListenUnix(path);
    auto child = StartSelf({"raw-long-writer", path, std::to_string(messages)});
    const int fd = AcceptUnix(listenFd, kConnectTimeoutMs);
    std::vector<unsigned char> buffer(kMessageSize);
    Clock::time_point first;
    for (unsigned i = 0; i < messages; ++i) {
        // A frame of another size, or none, ends the measurement, since the figure assumes exactly
        // 1 MiB per message.
        if (ReadFrame(fd, buffer.data(), kMessageSize) != static_cast<long>(kMessageSize)) {
            ::close(fd);
            ::close(listenFd);
            throw BenchError("raw reader: a message missing or of the wrong size");
        }
        if (i == 0) {
            first = Clock::now();
        }
    }
    // Taken before the closing and the wait for the child, so neither counts as transfer time.
    const Clock::time_point last = Clock::now();
    ::close(fd);
    ::close(listenFd);
    ::unlink(path.c_str());
    FinishChild(*child, kIdleTimeoutMs);
    return MebibytesPerSecond(first, last, messages);
}

double PipeMebibytesPerSecond(unsigned messages) {
    const std::string stem = UniqueName("long");
    // Created before the child starts, so the pipe name is there when the writer opens it.
    UniqueHandle instance = CreateServerInstance(PipePath(stem));
    auto child = StartSelf({"pipe-long-writer", stem, std::to_string(messages)});
    WaitForClient(instance.get(), kConnectTimeoutMs);
    // One manual-reset event serves all the reads: ReadFile clears it when a new read begins.
    UniqueHandle event = CreateEventHandle(TRUE);
    std::vector<unsigned char> buffer(kMessageSize);
    Clock::time_point first;
    for (unsigned i = 0; i < messages; ++i) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        DWORD bytes = 0;
        // The buffer is as large as a message, so one read takes one whole message. The byte count
        // pointer is null because an overlapped read gets its count from GetOverlappedResult.
        const BOOL done = ::ReadFile(instance.get(), buffer.data(), kMessageSize, nullptr, &overlapped);
        if (!done && ::GetLastError() != ERROR_IO_PENDING) {
            ThrowLastError("ReadFile");
        }
        if (::WaitForSingleObject(event.get(), kIdleTimeoutMs) != WAIT_OBJECT_0) {
            throw BenchError("pipe reader: no message within the idle time-out");
        }
        // The event only says that the read has ended; this call tells whether it succeeded and
        // how many bytes came. The wait is already over, hence FALSE.
        if (!::GetOverlappedResult(instance.get(), &overlapped, &bytes, FALSE)) {
            ThrowLastError("GetOverlappedResult");
        }
        if (bytes != kMessageSize) {
            throw BenchError("pipe reader: a message of " + std::to_string(bytes) + " bytes");
        }
        if (i == 0) {
            first = Clock::now();
        }
    }
    const Clock::time_point last = Clock::now();
    ::DisconnectNamedPipe(instance.get());
    FinishChild(*child, kIdleTimeoutMs);
    return MebibytesPerSecond(first, last, messages);
}

}  // namespace

void RunLongMessageBench(const BenchOptions& options, CReport& report) {
    const std::string name = "1 MiB messages, pipe layer vs raw socket";
    const unsigned runs = options.quick ? 1 : 7;
    const unsigned messages = options.quick ? 20 : 400;
    try {
        // Each run adds one figure to both lists whichever side goes first, so equal positions in
        // them belong to the same run.
        std::vector<double> pipe;
        std::vector<double> raw;
        for (unsigned run = 0; run < runs; ++run) {
            std::cerr << "pipe_bench: 1 MiB messages, run " << run + 1 << " of " << runs << std::endl;
            // Alternating which goes first evens out drift on a shared machine.
            if (run % 2 == 0) {
                raw.push_back(RawMebibytesPerSecond(messages));
                pipe.push_back(PipeMebibytesPerSecond(messages));
            } else {
                pipe.push_back(PipeMebibytesPerSecond(messages));
                raw.push_back(RawMebibytesPerSecond(messages));
            }
        }
        // Time per byte, as the other rows: above 1x the pipe layer is slower.
        const Summary ratio = Summarize(Ratios(raw, pipe));
        report.Add({name, FormatSummary(Summarize(pipe), "MiB/s", 0),
                    "raw " + FormatSummary(Summarize(raw), "MiB/s", 0), FormatRatio(ratio),
                    "-", "reported"});
    } catch (const std::exception& e) {
        // A failure in any run replaces the whole row by a failure entry, and the caller can go on
        // with the next benchmark.
        report.AddFailure(name, e.what());
    }
}

int RawLongWriterRole(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        throw BenchError("usage: raw-long-writer PATH MESSAGES");
    }
    const int fd = ConnectUnix(args[0]);
    // Built after connecting but before the first write, so the time it takes falls before the
    // reader's clock starts.
    const std::vector<unsigned char> message = MessageBytes();
    for (unsigned i = Count(args[1]); i > 0; --i) {
        WriteLongFrame(fd, message);
    }
    ::close(fd);
    return 0;
}

int PipeLongWriterRole(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        throw BenchError("usage: pipe-long-writer STEM MESSAGES");
    }
    CPipeClient client(PipePath(args[0]), kConnectTimeoutMs);
    const std::vector<unsigned char> message = MessageBytes();
    for (unsigned i = Count(args[1]); i > 0; --i) {
        // Returns only when the overlapped write has completed, so there is one message under way
        // at a time and the last one is finished before the client is destroyed.
        client.Write(message.data(), kMessageSize);
    }
    return 0;
}
