// pipe_roundtrip.exe: the pipe round trip of the benchmarks as a Windows
// program, run under Wine as a peer figure for the pipe layer on Linux.
//
//   pipe_roundtrip RUNS WARMUP COUNT          the server end; each run starts
//                                             a copy of itself as the client
//   pipe_roundtrip client STEM WARMUP COUNT   the client end; times COUNT
//                                             round trips after WARMUP
// Every client prints "result elapsed_ns <ns> count <COUNT>".
#include "bench_error.h"
#include "pipe_ends.h"
#include "result_line.h"

#include <windows.h>

#include <iostream>
#include <string>

namespace {

constexpr DWORD connectTimeoutMs = 30000;
constexpr DWORD idleTimeoutMs = 30000;

unsigned Count(const char* text) { return static_cast<unsigned>(std::stoul(text)); }

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The client end as a process of its own, writing to our standard output.
UniqueHandle StartClient(const std::string& stem, unsigned warmup, unsigned count) {
    wchar_t self[MAX_PATH];
    if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) {
        ThrowLastError("GetModuleFileNameW");
    }
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" client " + Widen(stem) + L" " +
                               std::to_wstring(warmup) + L" " + std::to_wstring(count);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &process)) {
        ThrowLastError("CreateProcessW");
    }
    ::CloseHandle(process.hThread);
    return UniqueHandle(process.hProcess);
}

void RunServer(unsigned runs, unsigned warmup, unsigned count) {
    for (unsigned run = 0; run < runs; ++run) {
        const std::string stem = "bench-roundtrip-" + std::to_string(::GetCurrentProcessId()) +
                                 "-" + std::to_string(run);
        UniqueHandle instance = CreateServerInstance(PipePath(stem));
        UniqueHandle client = StartClient(stem, warmup, count);
        WaitForClient(instance.get(), connectTimeoutMs);
        ServeRoundTrips(instance.get(), idleTimeoutMs);
        ::DisconnectNamedPipe(instance.get());
        if (::WaitForSingleObject(client.get(), idleTimeoutMs) != WAIT_OBJECT_0) {
            ::TerminateProcess(client.get(), 1);
            throw BenchError("the client did not end");
        }
        DWORD exitCode = 1;
        ::GetExitCodeProcess(client.get(), &exitCode);
        if (exitCode != 0) {
            throw BenchError("the client ended with " + std::to_string(exitCode));
        }
    }
}

void RunClient(const std::string& stem, unsigned warmup, unsigned count) {
    CPipeClient client(PipePath(stem), connectTimeoutMs);
    const double elapsed = client.TimeRoundTrips(warmup, count);
    std::cout << ResultLine({{"elapsed_ns", elapsed}, {"count", count}}) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 5 && std::string(argv[1]) == "client") {
            RunClient(argv[2], Count(argv[3]), Count(argv[4]));
        } else if (argc == 4) {
            RunServer(Count(argv[1]), Count(argv[2]), Count(argv[3]));
        } else {
            std::cerr << "usage: pipe_roundtrip RUNS WARMUP COUNT | client STEM WARMUP COUNT\n";
            return 2;
        }
    } catch (const std::exception& e) {
        std::cerr << "pipe_roundtrip: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
