// Real pipe pairs for the server's tests: a server instance with the
// server's own parameters and an overlapped client end with deadlines.
#pragma once

#include "protocol.h"

#include <w32/handles.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace server_test {

using Bytes = std::vector<unsigned char>;

inline std::wstring TestPipeName(const std::string& suffix) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "_" + test->name() + suffix;
    return L"\\\\.\\pipe\\" + std::wstring(name.begin(), name.end());
}

inline HANDLE CreateServerInstance(const std::wstring& name) {
    return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                              PIPE_UNLIMITED_INSTANCES, protocol::outBufferSize,
                              protocol::inBufferSize, 0, nullptr);
}

struct ReadResult {
    DWORD error;  // ERROR_SUCCESS, the read's error, or WAIT_TIMEOUT
    Bytes bytes;
};

// The client end, opened as birchwick opens it.
class TestClient {
public:
    // Opens name; Opened() tells whether that worked, openError why not.
    explicit TestClient(const std::wstring& name)
        : pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr)) {
        openError = pipe.IsValid() ? ERROR_SUCCESS : ::GetLastError();
        if (pipe.IsValid()) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            EXPECT_TRUE(::SetNamedPipeHandleState(pipe.Get(), &mode, nullptr, nullptr))
                << ::GetLastError();
        }
    }

    bool Opened() const { return pipe.IsValid(); }

    // Writes one message and waits for the write; returns its error.
    DWORD Write(const Bytes& bytes) {
        OVERLAPPED ov = Overlapped(writeEvent);
        DWORD written = 0;
        if (!::WriteFile(pipe.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov) &&
            ::GetLastError() != ERROR_IO_PENDING) {
            return ::GetLastError();
        }
        if (!::GetOverlappedResult(pipe.Get(), &ov, &written, TRUE)) {
            return ::GetLastError();
        }
        EXPECT_EQ(written, bytes.size());
        return ERROR_SUCCESS;
    }

    DWORD WriteText(const std::wstring& text) { return Write(protocol::EncodeWireText(text)); }

    // Reads one message, waiting at most timeoutMs.
    ReadResult Read(DWORD timeoutMs = 10000) {
        Bytes buffer(4096);
        OVERLAPPED ov = Overlapped(readEvent);
        DWORD received = 0;
        if (!::ReadFile(pipe.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &ov) &&
            ::GetLastError() != ERROR_IO_PENDING) {
            return {::GetLastError(), {}};
        }
        if (::WaitForSingleObject(readEvent.Get(), timeoutMs) != WAIT_OBJECT_0) {
            ::CancelIo(pipe.Get());
            ::GetOverlappedResult(pipe.Get(), &ov, &received, TRUE);
            return {WAIT_TIMEOUT, {}};
        }
        if (!::GetOverlappedResult(pipe.Get(), &ov, &received, FALSE)) {
            return {::GetLastError(), {}};
        }
        buffer.resize(received);
        return {ERROR_SUCCESS, buffer};
    }

    // The text of the next reply; empty with a test failure when none came.
    std::wstring ReadText(DWORD timeoutMs = 10000) {
        const ReadResult r = Read(timeoutMs);
        EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_SUCCESS));
        return protocol::DecodeWireText(r.bytes.data(), r.bytes.size());
    }

    void Close() { pipe.Close(); }

    DWORD openError;

private:
    static OVERLAPPED Overlapped(const w32::CEvent& event) {
        OVERLAPPED ov;
        ZeroMemory(&ov, sizeof ov);
        ov.hEvent = event.Get();
        return ov;
    }

    w32::CHandle pipe;
    w32::CManualResetEvent readEvent;
    w32::CManualResetEvent writeEvent;
};

// A server instance with a client connected to it, ready for AddClientConnection.
struct ConnectedPair {
    explicit ConnectedPair(const std::wstring& name)
        : server(CreateServerInstance(name)), client(name) {
        EXPECT_NE(server.Get(), INVALID_HANDLE_VALUE) << ::GetLastError();
        EXPECT_TRUE(client.Opened()) << client.openError;
        w32::CManualResetEvent connected;
        OVERLAPPED ov;
        ZeroMemory(&ov, sizeof ov);
        ov.hEvent = connected.Get();
        if (!::ConnectNamedPipe(server.Get(), &ov)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_IO_PENDING) {
                DWORD unused = 0;
                EXPECT_TRUE(::GetOverlappedResult(server.Get(), &ov, &unused, TRUE));
            } else {
                EXPECT_EQ(error, static_cast<DWORD>(ERROR_PIPE_CONNECTED));
            }
        }
    }

    w32::CHandle server;
    TestClient client;
};

}  // namespace server_test
