// The registry of a name's instances as clients use it: a claim belongs to
// the client that made it only while that client lives.
#include "pipe_test_support.h"

#include "pipe_name.h"
#include "pipe_registry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace pipetest;

// What a client does to take slot 0 before it says hello to the owner; the
// registry it returns holds the claim until it goes, as a dying client's does.
std::unique_ptr<winapi::PipeRegistry> ClaimFirstSlot(const std::string& name, winapi::PipeRoot& root) {
    std::unique_ptr<winapi::PipeRegistry> registry;
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), root.Open(winapi::NameUse::Open));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), winapi::PipeRegistry::OpenForClient(root, name, registry));
    if (!registry) {
        return registry;
    }
    winapi::SharedSlot& slot = registry->Slot(0);
    uint64_t word = slot.word.load();
    EXPECT_EQ(winapi::kSlotListening, winapi::StateOf(word));
    EXPECT_TRUE(registry->HoldClaim(0));
    EXPECT_TRUE(slot.word.compare_exchange_strong(word, winapi::NextWord(word, winapi::kSlotClaimed, 1)));
    return registry;
}

TEST(PipeRegistry, ClaimOfALiveClientKeepsTheInstanceTaken) {
    const std::string name = UniqueName();
    HANDLE server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    winapi::PipeRoot root;
    auto claim = ClaimFirstSlot(name, root);
    ASSERT_TRUE(claim);
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenClient(name));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());
    CloseHandle(server);
}

TEST(PipeRegistry, ClaimOfAClientThatDiedIsGivenBack) {
    const std::string name = UniqueName();
    HANDLE server = CreateServer(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    {
        winapi::PipeRoot root;
        auto claim = ClaimFirstSlot(name, root);
        ASSERT_TRUE(claim);
    }  // the claimant is gone without its hello: the kernel dropped its claim lock
    HANDLE client = OpenClient(name);
    ASSERT_NE(INVALID_HANDLE_VALUE, client) << GetLastError();
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());
    CloseHandle(client);
    CloseHandle(server);
}

}  // namespace
