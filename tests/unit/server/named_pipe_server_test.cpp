// CNamedPipeServer in-process, on the real pipe name in this test process's
// own namespace: no instance before s or after q, serving in between, and
// the ten-instance limit with its retry.
#include "named_pipe_server.h"

#include "pipe_client.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace
