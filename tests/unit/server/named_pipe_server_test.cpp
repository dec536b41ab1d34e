// CNamedPipeServer in-process, on the real pipe name in this test process's
// own namespace: no instance before s or after q, serving in between, the
// ten-instance limit with its paced retry, a client that comes (and one that
// comes and goes) between an instance's creation and the server's
// ConnectNamedPipe, and a pool thread that ends through a failure.
#include "named_pipe_server.h"

#include "pipe_client.h"
#include "pool_faults.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// The test binary is linked with --wrap for CreateNamedPipeW and
// ConnectNamedPipe (tests/CMakeLists.txt): the server's calls come here
// first, so that a test can count them or step in between the two.
namespace pipe_calls {

std::atomic<int> busyCreations{0};  // creations that failed with ERROR_PIPE_BUSY
// Set by a test: the next instance created gets a client before the server
// calls ConnectNamedPipe on it, as when a client comes in between.
std::atomic<bool> clientBeforeConnect{false};
// The same, but that client closes its end again before the connect.
std::atomic<bool> clientGoneBeforeConnect{false};
std::atomic<HANDLE> instanceWithClient{INVALID_HANDLE_VALUE};
std::atomic<DWORD> connectErrorOfThatInstance{ERROR_SUCCESS};
std::unique_ptr<server_test::TestClient> earlyClient;  // written before instanceWithClient

}  // namespace pipe_calls

extern "C" {

HANDLE WINAPI __real_CreateNamedPipeW(LPCWSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                      LPSECURITY_ATTRIBUTES);
BOOL WINAPI __real_ConnectNamedPipe(HANDLE, LPOVERLAPPED);

HANDLE WINAPI __wrap_CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode,
                                      DWORD maxInstances, DWORD outSize, DWORD inSize,
                                      DWORD timeout, LPSECURITY_ATTRIBUTES security) {
    const HANDLE instance = __real_CreateNamedPipeW(name, openMode, pipeMode, maxInstances,
                                                    outSize, inSize, timeout, security);
    const DWORD error = ::GetLastError();
    if (instance == INVALID_HANDLE_VALUE && error == ERROR_PIPE_BUSY) {
        ++pipe_calls::busyCreations;
    }
    if (instance != INVALID_HANDLE_VALUE && pipe_calls::clientBeforeConnect.exchange(false)) {
        pipe_calls::earlyClient = std::make_unique<server_test::TestClient>(name);
        pipe_calls::instanceWithClient = instance;
    } else if (instance != INVALID_HANDLE_VALUE && pipe_calls::clientGoneBeforeConnect.exchange(false)) {
        const server_test::TestClient hasty(name);
        pipe_calls::connectErrorOfThatInstance = hasty.openError;  // the connect overwrites it
        pipe_calls::instanceWithClient = instance;
    }
    ::SetLastError(error);
    return instance;
}

BOOL WINAPI __wrap_ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
    const BOOL connected = __real_ConnectNamedPipe(pipe, overlapped);
    const DWORD error = ::GetLastError();
    if (pipe == pipe_calls::instanceWithClient) {
        pipe_calls::connectErrorOfThatInstance = connected ? ERROR_SUCCESS : error;
    }
    ::SetLastError(error);
    return connected;
}

}  // extern "C"

namespace {

using namespace server_test;
using Clock = std::chrono::steady_clock;

// Opens the server's pipe, retrying until the connection thread has an
// instance waiting (none yet right after start, none between two accepts).
std::unique_ptr<TestClient> OpenWhenFree(std::chrono::seconds patience = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
        auto client = std::make_unique<TestClient>(protocol::pipeName);
        const bool notYet =
            client->openError == ERROR_PIPE_BUSY || client->openError == ERROR_FILE_NOT_FOUND;
        if (client->Opened() || !notYet || Clock::now() > deadline) {
            return client;
        }
        ::Sleep(20);
    }
}

DWORD ExitCodeOf(const w32::CHandle& thread) {
    DWORD code = 0;
    EXPECT_TRUE(::GetExitCodeThread(thread.Get(), &code));
    return code;
}

class PipeServer : public ::testing::Test {
protected:
    PipeServer() : previousWide(std::wcout.rdbuf(log.rdbuf())) {}
    ~PipeServer() override { std::wcout.rdbuf(previousWide); }

    std::wostringstream log;  // the handler's lines
    std::wstreambuf* previousWide;
    std::mutex consoleLock;
};

TEST_F(PipeServer, ShutdownBeforeStartCreatesNoInstance) {
    CNamedPipeServer server(protocol::pipeName, &consoleLock);
    EXPECT_EQ(TestClient(protocol::pipeName).openError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    server.shutdownEvent.SetEvent();
    server.WaitUntilFinished();
    EXPECT_EQ(ExitCodeOf(server.connectionThread), 0u);
    EXPECT_EQ(TestClient(protocol::pipeName).openError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(PipeServer, ServesBetweenStartAndShutdown) {
    CNamedPipeServer server(protocol::pipeName, &consoleLock);
    server.startEvent.SetEvent();
    auto client = OpenWhenFree();
    ASSERT_TRUE(client->Opened()) << client->openError;

    const auto sent = Clock::now();
    ASSERT_EQ(client->WriteText(L"Message 0 from process 812"), static_cast<DWORD>(ERROR_SUCCESS));
    const std::wstring reply = client->ReadText();
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(protocol::handlerDelayMs));
    const std::wstring prefix = L"Message answered by thread ";
    ASSERT_EQ(reply.compare(0, prefix.size(), prefix), 0) << "reply: " << reply.size();
    const std::wstring id = reply.substr(prefix.size());
    {
        std::lock_guard<std::mutex> hold(consoleLock);
        EXPECT_EQ(log.str(), L"Thread " + id + L" recieved: Message 0 from process 812\n");
    }

    server.shutdownEvent.SetEvent();
    server.WaitUntilFinished();
    EXPECT_EQ(ExitCodeOf(server.connectionThread), 0u);
    EXPECT_FALSE(server.ServingFailed());
    // The shutdown closed the connection and every instance.
    EXPECT_NE(client->Read().error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(TestClient(protocol::pipeName).openError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(PipeServer, TenClientsAtMostAndAFreedInstanceComesBack) {
    CNamedPipeServer server(protocol::pipeName, &consoleLock);
    server.startEvent.SetEvent();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (DWORD i = 0; i < protocol::maxInstances; ++i) {
        clients.push_back(OpenWhenFree());
        ASSERT_TRUE(clients.back()->Opened()) << i << ": " << clients.back()->openError;
    }
    EXPECT_EQ(TestClient(protocol::pipeName).openError, static_cast<DWORD>(ERROR_PIPE_BUSY));

    clients.front()->Close();
    auto late = OpenWhenFree();
    ASSERT_TRUE(late->Opened()) << late->openError;
    ASSERT_EQ(late->WriteText(L"late"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(late->ReadText().compare(0, 27, L"Message answered by thread "), 0);
}

TEST_F(PipeServer, WhileAllInstancesAreBusyCreationIsRetriedOncePerPause) {
    CNamedPipeServer server(protocol::pipeName, &consoleLock);
    server.startEvent.SetEvent();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (DWORD i = 0; i < protocol::maxInstances; ++i) {
        clients.push_back(OpenWhenFree());
        ASSERT_TRUE(clients.back()->Opened()) << i << ": " << clients.back()->openError;
    }
    // Bounds the waste, not the speed: a retry without its pause makes
    // thousands of attempts in this time and keeps a core busy.
    const int before = pipe_calls::busyCreations;
    const auto watched = std::chrono::milliseconds(3 * protocol::retryPauseMs);
    ::Sleep(static_cast<DWORD>(watched.count()));
    const int attempts = pipe_calls::busyCreations - before;
    EXPECT_LE(attempts, 3 + 2) << "busy creations in " << watched.count() << " ms";
}

TEST_F(PipeServer, ClientThatCameBeforeTheConnectIsServed) {
    CNamedPipeServer server(protocol::pipeName, &consoleLock);
    pipe_calls::clientBeforeConnect = true;
    server.startEvent.SetEvent();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (pipe_calls::instanceWithClient == INVALID_HANDLE_VALUE && Clock::now() < deadline) {
        ::Sleep(10);
    }
    ASSERT_NE(pipe_calls::instanceWithClient.load(), INVALID_HANDLE_VALUE) << "no instance created";
    TestClient& client = *pipe_calls::earlyClient;
    ASSERT_TRUE(client.Opened()) << client.openError;

    ASSERT_EQ(client.WriteText(L"early"), static_cast<DWORD>(ERROR_SUCCESS));
    const std::wstring reply = client.ReadText();
    EXPECT_EQ(reply.compare(0, 27, L"Message answered by thread "), 0) << "reply: " << reply.size();
    // The case this is about did happen: the connect found the client there.
    EXPECT_EQ(pipe_calls::connectErrorOfThatInstance.load(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));

    server.shutdownEvent.SetEvent();
    server.WaitUntilFinished();
    pipe_calls::earlyClient.reset();
}

TEST_F(PipeServer, ClientThatCameAndWentBeforeTheConnectDoesNotEndServing) {
    pool_faults::CStdoutCapture console;
    pipe_calls::instanceWithClient = INVALID_HANDLE_VALUE;
    CNamedPipeServer server(protocol::pipeName, &consoleLock);
    pipe_calls::clientGoneBeforeConnect = true;
    server.startEvent.SetEvent();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (pipe_calls::instanceWithClient == INVALID_HANDLE_VALUE && Clock::now() < deadline) {
        ::Sleep(10);
    }
    ASSERT_NE(pipe_calls::instanceWithClient.load(), INVALID_HANDLE_VALUE) << "no instance created";
    // The case this is about did happen: the connect found the client gone.
    auto client = OpenWhenFree();
    EXPECT_EQ(pipe_calls::connectErrorOfThatInstance.load(), static_cast<DWORD>(ERROR_NO_DATA));

    // Serving goes on: the next client is answered.
    ASSERT_TRUE(client->Opened()) << client->openError;
    ASSERT_EQ(client->WriteText(L"after"), static_cast<DWORD>(ERROR_SUCCESS));
    const std::wstring reply = client->ReadText();
    EXPECT_EQ(reply.compare(0, 27, L"Message answered by thread "), 0) << "reply: " << reply.size();

    server.shutdownEvent.SetEvent();
    server.WaitUntilFinished();
    EXPECT_EQ(ExitCodeOf(server.connectionThread), 0u);
    EXPECT_FALSE(server.ServingFailed());
    EXPECT_EQ(console.lines(), "");
}

TEST_F(PipeServer, PoolThreadEndedByAFailedWaitEndsServingAndTheRunFails) {
    pool_faults::CStdoutCapture console;
    CNamedPipeServer server(protocol::pipeName, &consoleLock);
    server.startEvent.SetEvent();
    auto client = OpenWhenFree();
    ASSERT_TRUE(client->Opened()) << client->openError;
    ASSERT_EQ(client->WriteText(L"before"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(client->ReadText().compare(0, 27, L"Message answered by thread "), 0);

    // The thread that served "before" meets the fault when it waits again, or,
    // if it is back in its wait already, the one that serves "after" does.
    pool_faults::armed = pool_faults::Fault::invalidSlotHandle;
    ASSERT_EQ(client->WriteText(L"after"), static_cast<DWORD>(ERROR_SUCCESS));
    // Serving ends by itself, in order: the connection thread ends, and the
    // client's connection is closed (after the reply to "after", if any).
    EXPECT_EQ(::WaitForSingleObject(server.connectionThread.Get(), 10000),
              static_cast<DWORD>(WAIT_OBJECT_0));
    ReadResult r = client->Read(5000);
    if (r.error == ERROR_SUCCESS) {
        r = client->Read(5000);
    }
    EXPECT_NE(r.error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(r.error, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(pool_faults::armed.load(), pool_faults::Fault::none) << "the fault was never met";

    server.shutdownEvent.SetEvent();
    server.WaitUntilFinished();
    EXPECT_TRUE(server.ServingFailed());
    EXPECT_EQ(console.lines(),
              "Function returned error code: 6. CNamedPipeWorker::WorkerThreadFunc "
              "WaitForMultipleObjects\n");
    EXPECT_EQ(TestClient(protocol::pipeName).openError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    pool_faults::armed = pool_faults::Fault::none;
}

}  // namespace
