// Cases of FlushFileBuffers, of byte-mode pipes, and of synchronous pipe
// calls made from several threads at once.
#include "pipe_support.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string.h>
#include <string>
#include <vector>

namespace conformance {
namespace {

struct LateRead {
    HANDLE pipe;
    DWORD delayMs;
    DWORD size;
    DWORD error = 77;
    DWORD bytes = 0;
};

DWORD ReadLater(LateRead& r) {
    Sleep(r.delayMs);
    BYTE buffer[256];
    r.error = ErrorUnless(ReadFile(r.pipe, buffer, r.size, &r.bytes, nullptr));
    return 0;
}

// FlushFileBuffers returns once the peer has read what was written, and
// fails when the peer goes without reading it.
CaseResult FlushWaitsForTheReader() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateSyncServerEnd(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    EXPECT_EQ("FlushFileBuffers on an instance with no client", 0, ErrorUnless(FlushFileBuffers(server.Get())));
    OwnedHandle client(OpenSyncClientEnd(name));
    EXPECT_TRUE(Text("CreateFileW failed with ", GetLastError()), client.Valid());
    EXPECT_EQ("FlushFileBuffers with nothing written", 0, ErrorUnless(FlushFileBuffers(client.Get())));
    DWORD written = 0;
    EXPECT_EQ("the client's write", 0, ErrorUnless(WriteFile(client.Get(), "abc", 3, &written, nullptr)));
    LateRead late{server.Get(), 300, 64};
    HelperThread reader([&]() { return ReadLater(late); });
    EXPECT_TRUE("CreateThread failed", reader.Started());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("FlushFileBuffers while the reader sleeps", 0, ErrorUnless(FlushFileBuffers(client.Get())));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE("the reader thread did not end", reader.Join());
    EXPECT_EQ("the server's read", 0, late.error);
    EXPECT_EQ("the server's bytes", 3, late.bytes);
    EXPECT_TRUE(Text("FlushFileBuffers returned after ", waited, " ms, before the read 300 ms in"), waited >= 290);

    EXPECT_EQ("the client's second write", 0, ErrorUnless(WriteFile(client.Get(), "def", 3, &written, nullptr)));
    HelperThread closer([&]() -> DWORD {
        Sleep(200);
        server.Close();
        return 0;
    });
    EXPECT_TRUE("CreateThread failed", closer.Started());
    EXPECT_EQ("FlushFileBuffers when the reader closes its end", ERROR_BROKEN_PIPE,
              ErrorUnless(FlushFileBuffers(client.Get())));
    EXPECT_TRUE("the closing thread did not end", closer.Join());
    // What the gone reader left unread is gone with it.
    EXPECT_EQ("FlushFileBuffers after the reader has gone", 0, ErrorUnless(FlushFileBuffers(client.Get())));
    return "";
}

// A disconnect ends a flush, on either end, as not connected; on a client
// end it is also what a later flush finds.
CaseResult FlushAndDisconnect() {
    struct Try {
        const char* what;
        bool flushClient;
        bool disconnectFirst;
    };
    for (const Try& t : {Try{"a client's flush after the server's disconnect", true, true},
                         Try{"a client's flush while the server disconnects", true, false},
                         Try{"a server's flush while it disconnects", false, false}}) {
        const std::wstring name = UniquePipeName();
        OwnedHandle server(CreateSyncServerEnd(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE));
        EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
        OwnedHandle client(OpenSyncClientEnd(name));
        EXPECT_TRUE(Text("CreateFileW failed with ", GetLastError()), client.Valid());
        const HANDLE flushed = t.flushClient ? client.Get() : server.Get();
        DWORD written = 0;
        EXPECT_EQ(Text("the write before ", t.what), 0, ErrorUnless(WriteFile(flushed, "abc", 3, &written, nullptr)));
        if (t.disconnectFirst) {
            EXPECT_EQ("DisconnectNamedPipe", 0, ErrorUnless(DisconnectNamedPipe(server.Get())));
        }
        DWORD disconnected = 0;
        HelperThread disconnect([&]() -> DWORD {
            if (!t.disconnectFirst) {
                Sleep(200);
                disconnected = ErrorUnless(DisconnectNamedPipe(server.Get()));
            }
            return 0;
        });
        EXPECT_TRUE("CreateThread failed", disconnect.Started());
        EXPECT_EQ(t.what, ERROR_PIPE_NOT_CONNECTED, ErrorUnless(FlushFileBuffers(flushed)));
        EXPECT_TRUE("the disconnecting thread did not end", disconnect.Join());
        EXPECT_EQ("DisconnectNamedPipe", 0, disconnected);
    }
    return "";
}

// Ends with nothing of theirs to wait for flush at once.
CaseResult FlushWithNothingToWaitFor() {
    const std::wstring name = UniquePipeName();
    OwnedHandle inbound(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 64, 64, 0, nullptr));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), inbound.Valid());
    OwnedHandle writer(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(Text("CreateFileW failed with ", GetLastError()), writer.Valid());
    DWORD written = 0;
    EXPECT_EQ("the client's write", 0, ErrorUnless(WriteFile(writer.Get(), "abc", 3, &written, nullptr)));
    EXPECT_EQ("FlushFileBuffers on the reading end", 0, ErrorUnless(FlushFileBuffers(inbound.Get())));
    EXPECT_EQ("DisconnectNamedPipe", 0, ErrorUnless(DisconnectNamedPipe(inbound.Get())));
    EXPECT_EQ("FlushFileBuffers on a disconnected instance", 0, ErrorUnless(FlushFileBuffers(inbound.Get())));
    return "";
}

// A byte-type named pipe: messages run together, and message read mode is
// refused. Windows documents the bytes left of a message as 0 on a byte
// pipe; Wine reports a negative count there.
CaseResult BytePipeNamed() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateSyncServerEnd(name, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    OwnedHandle client(OpenSyncClientEnd(name));
    EXPECT_TRUE(Text("CreateFileW failed with ", GetLastError()), client.Valid());
    DWORD mode = PIPE_READMODE_MESSAGE;
    EXPECT_EQ("SetNamedPipeHandleState(PIPE_READMODE_MESSAGE) on a byte pipe", ERROR_INVALID_PARAMETER,
              ErrorUnless(SetNamedPipeHandleState(client.Get(), &mode, nullptr, nullptr)));
    DWORD n = 0;
    for (const char* part : {"one", "two", "three"}) {
        EXPECT_EQ("a client write", 0, ErrorUnless(WriteFile(client.Get(), part, static_cast<DWORD>(strlen(part)), &n, nullptr)));
    }
    char buffer[64] = {0};
    DWORD available = 0;
    DWORD left = 77;
    EXPECT_EQ("PeekNamedPipe", 0, ErrorUnless(PeekNamedPipe(server.Get(), buffer, 3, &n, &available, &left)));
    EXPECT_EQ("PeekNamedPipe's bytes available across three writes", 11, available);
    EXPECT_EQ("PeekNamedPipe's bytes copied", 3, n);
    EXPECT_TRUE(Text("PeekNamedPipe's bytes left of a message on a byte pipe: expected 0 (or Wine's negative count), got ",
                     left),
                left == 0 || static_cast<LONG>(left) < 0);
    EXPECT_EQ("one read of all three", 0, ErrorUnless(ReadFile(server.Get(), buffer, 64, &n, nullptr)));
    EXPECT_EQ("the bytes of one read of all three", 11, n);
    EXPECT_TRUE("the bytes differ from the three writes", std::string(buffer, 11) == "onetwothree");
    return "";
}

// A message-type pipe read in byte read mode (a client end's mode until it
// sets another): a read takes what is there, across the messages.
CaseResult MessagePipeReadAsBytes() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateSyncServerEnd(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    OwnedHandle client(OpenSyncClientEnd(name));
    EXPECT_TRUE(Text("CreateFileW failed with ", GetLastError()), client.Valid());
    DWORD n = 0;
    for (const char* part : {"one", "two", "three"}) {
        EXPECT_EQ("a server write", 0,
                  ErrorUnless(WriteFile(server.Get(), part, static_cast<DWORD>(strlen(part)), &n, nullptr)));
    }
    RETURN_IF_FAILED(WaitForData(client.Get()));
    char buffer[64] = {0};
    EXPECT_EQ("a read of 5 bytes in byte read mode", 0, ErrorUnless(ReadFile(client.Get(), buffer, 5, &n, nullptr)));
    EXPECT_EQ("the bytes of a read of 5", 5, n);
    EXPECT_EQ("a read of the rest in byte read mode", 0, ErrorUnless(ReadFile(client.Get(), buffer + 5, 59, &n, nullptr)));
    EXPECT_EQ("the bytes of the rest", 6, n);
    EXPECT_TRUE("the bytes differ from the three messages", std::string(buffer, 11) == "onetwothree");
    return "";
}

// Synchronous calls on one handle from several threads at once: each
// message goes whole, none is lost or doubled, each thread's stay in order.
CaseResult SyncWritersAndReaders() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateSyncServerEnd(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 512, 512));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    OwnedHandle client(OpenSyncClientEnd(name));
    EXPECT_TRUE(Text("CreateFileW failed with ", GetLastError()), client.Valid());
    RETURN_IF_FAILED(SetMessageReadMode(client.Get()));
    const DWORD kThreads = 4;
    const DWORD kEach = 50;
    // A message: its writer, its number, then bytes that follow from both.
    auto message = [](DWORD writer, DWORD number) {
        Bytes m = Pattern(100 + number, writer * 1000 + number);
        m[0] = static_cast<BYTE>(writer);
        m[1] = static_cast<BYTE>(number);
        return m;
    };
    std::atomic<DWORD> failures{0};
    std::atomic<DWORD> outOfOrder{0};
    std::atomic<DWORD> received{0};
    DWORD last[kThreads][kThreads];
    for (auto& row : last) {
        for (DWORD& v : row) {
            v = 0;
        }
    }
    std::vector<std::unique_ptr<HelperThread>> threads;
    for (DWORD t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<HelperThread>([&, t]() -> DWORD {
            for (DWORD i = 1; i <= kEach; ++i) {
                const Bytes m = message(t, i);
                DWORD n = 0;
                if (!WriteFile(client.Get(), m.data(), static_cast<DWORD>(m.size()), &n, nullptr) || n != m.size()) {
                    ++failures;
                }
            }
            return 0;
        }));
        threads.push_back(std::make_unique<HelperThread>([&, t]() -> DWORD {
            for (DWORD i = 1; i <= kEach; ++i) {
                BYTE buffer[512];
                DWORD n = 0;
                if (!ReadFile(server.Get(), buffer, sizeof buffer, &n, nullptr) || n < 2 || buffer[0] >= kThreads) {
                    ++failures;
                    continue;
                }
                const DWORD writer = buffer[0];
                const DWORD number = buffer[1];
                if (Bytes(buffer, buffer + n) != message(writer, number)) {
                    ++failures;
                    continue;
                }
                // One reader sees one writer's messages in the order written.
                if (number <= last[t][writer]) {
                    ++outOfOrder;
                }
                last[t][writer] = number;
                ++received;
            }
            return 0;
        }));
    }
    for (auto& thread : threads) {
        EXPECT_TRUE("CreateThread failed", thread->Started());
    }
    for (auto& thread : threads) {
        EXPECT_TRUE("a writing or reading thread did not end", thread->Join());
    }
    EXPECT_EQ("failed, short or garbled messages", 0, failures.load());
    EXPECT_EQ("messages of one writer out of order at one reader", 0, outOfOrder.load());
    EXPECT_EQ("messages received", kThreads * kEach, received.load());
    return "";
}

// A synchronous ConnectNamedPipe waits for the client; synchronous peeks
// from several threads see the same message without taking it.
CaseResult SyncConnectAndPeeks() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateSyncServerEnd(name, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    DWORD connectError = 77;
    HelperThread connect([&]() -> DWORD {
        connectError = ErrorUnless(ConnectNamedPipe(server.Get(), nullptr));
        return 0;
    });
    EXPECT_TRUE("CreateThread failed", connect.Started());
    EXPECT_TRUE("ConnectNamedPipe returned with no client",
                WaitForSingleObject(connect.Handle(), 100) == WAIT_TIMEOUT);
    OwnedHandle client(OpenSyncClientEnd(name));
    EXPECT_TRUE(Text("CreateFileW failed with ", GetLastError()), client.Valid());
    EXPECT_TRUE("the connecting thread did not end", connect.Join());
    EXPECT_TRUE(Text("ConnectNamedPipe: expected 0 or ", ERROR_PIPE_CONNECTED, ", got ", connectError),
                connectError == 0 || connectError == ERROR_PIPE_CONNECTED);
    DWORD n = 0;
    EXPECT_EQ("the client's write", 0, ErrorUnless(WriteFile(client.Get(), "peek at me", 10, &n, nullptr)));
    std::atomic<DWORD> wrong{0};
    std::atomic<bool> told{false};
    std::string firstWrong;
    std::vector<std::unique_ptr<HelperThread>> peekers;
    for (int t = 0; t < 4; ++t) {
        peekers.push_back(std::make_unique<HelperThread>([&]() -> DWORD {
            for (int i = 0; i < 200; ++i) {
                char buffer[16] = {0};
                DWORD copied = 0;
                DWORD available = 0;
                DWORD left = 0;
                const DWORD error = ErrorUnless(PeekNamedPipe(server.Get(), buffer, 16, &copied, &available, &left));
                if (error != 0 || copied != 10 || available != 10 || left != 0 ||
                    std::string(buffer, 10) != "peek at me") {
                    if (++wrong == 1) {
                        firstWrong = Text("error ", error, ", copied ", copied, ", available ", available, ", left ",
                                          left);
                        told = true;
                    }
                }
            }
            return 0;
        }));
    }
    for (auto& peeker : peekers) {
        EXPECT_TRUE("CreateThread failed", peeker->Started());
    }
    for (auto& peeker : peekers) {
        EXPECT_TRUE("a peeking thread did not end", peeker->Join());
    }
    EXPECT_TRUE(Text(wrong.load(), " peeks saw something else, the first: ", told ? firstWrong : ""),
                wrong.load() == 0);
    char buffer[16];
    EXPECT_EQ("the read after the peeks", 0, ErrorUnless(ReadFile(server.Get(), buffer, 16, &n, nullptr)));
    EXPECT_EQ("the bytes the peeks left", 10, n);
    return "";
}

}  // namespace

std::vector<Case> PipeCallCases() {
    return {
        {"flush.waits_for_reader_fails_when_it_goes", FlushWaitsForTheReader},
        {"flush.disconnect_ends_it", FlushAndDisconnect},
        {"flush.nothing_to_wait_for", FlushWithNothingToWaitFor},
        {"byte.writes_run_together", BytePipeNamed},
        {"byte.message_pipe_read_as_bytes", MessagePipeReadAsBytes},
        {"blocking.writers_and_readers_from_threads", SyncWritersAndReaders},
        {"blocking.connect_waits_peeks_from_threads", SyncConnectAndPeeks},
    };
}

}  // namespace conformance
