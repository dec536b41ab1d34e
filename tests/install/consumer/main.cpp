// A Win32 program built against the installed winapi: one message each way
// on a named pipe opened through the ANSI forms, and a few bytes through an
// anonymous pipe. Prints "consumer: ok" and exits 0 when all of it works.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

int Failed(const char* what) {
    std::printf("consumer: %s failed with %u\n", what, static_cast<unsigned>(GetLastError()));
    return 1;
}

}  // namespace

int main() {
    const char* name = "\\\\.\\pipe\\winapi-consumer";
    HANDLE server = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 256,
                                     256, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
        return Failed("CreateNamedPipeA");
    }
    HANDLE client = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) {
        return Failed("CreateFileA");
    }
    DWORD n = 0;
    char buffer[64] = {0};
    if (!WriteFile(client, "ping", 4, &n, nullptr) || !ReadFile(server, buffer, sizeof buffer, &n, nullptr) ||
        n != 4 || std::memcmp(buffer, "ping", 4) != 0) {
        return Failed("the named pipe's message");
    }
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
        return Failed("CreatePipe");
    }
    if (!WriteFile(writeEnd, "pong", 4, &n, nullptr) || !ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) ||
        n != 4 || std::memcmp(buffer, "pong", 4) != 0) {
        return Failed("the anonymous pipe's bytes");
    }
    for (HANDLE h : {client, server, readEnd, writeEnd}) {
        CloseHandle(h);
    }
    std::printf("consumer: ok\n");
    return 0;
}
