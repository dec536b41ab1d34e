// Instances of one pipe name in one process: what a later instance may
// differ in, the instance limit of the name's first instance, and which
// listening instance takes a client.
#include "pipe_support.h"

#include <array>

namespace conformance {
namespace {

const DWORD kOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
const DWORD kMessageMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE;

DWORD CreateError(const std::wstring& name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                  std::vector<OwnedHandle>& kept, DWORD outSize = 256, DWORD inSize = 256, DWORD timeout = 0) {
    OwnedHandle h(CreateNamedPipeW(name.c_str(), openMode, pipeMode, maxInstances, outSize, inSize, timeout,
                                   nullptr));
    const DWORD error = h.Valid() ? 0 : GetLastError();
    kept.push_back(std::move(h));
    return error;
}

// Type, buffer sizes and time-out belong to each instance; the direction to the name.
CaseResult LaterInstanceMayDifferButNotInDirection() {
    struct Later {
        const char* what;
        DWORD openMode;
        DWORD pipeMode;
        DWORD outSize;
        DWORD inSize;
        DWORD timeout;
        DWORD error;
    };
    const Later cases[] = {
        {"a byte-type instance", kOpenMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, 256, 256, 0, 0},
        {"other buffer sizes and time-out", kOpenMode, kMessageMode, 1000, 2000, 5000, 0},
        {"without FILE_FLAG_OVERLAPPED", PIPE_ACCESS_DUPLEX, kMessageMode, 256, 256, 0, 0},
        {"an inbound instance", PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, kMessageMode, 256, 256, 0,
         ERROR_ACCESS_DENIED},
        {"an outbound instance", PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED, kMessageMode, 256, 256, 0,
         ERROR_ACCESS_DENIED},
    };
    for (const Later& c : cases) {
        const std::wstring name = UniquePipeName();
        std::vector<OwnedHandle> kept;
        EXPECT_EQ("the first instance's creation", 0, CreateError(name, kOpenMode, kMessageMode, 4, kept));
        EXPECT_EQ(Text("CreateNamedPipeW of ", c.what, " after a duplex message instance"), c.error,
                  CreateError(name, c.openMode, c.pipeMode, 4, kept, c.outSize, c.inSize, c.timeout));
    }
    return "";
}

// The limit is the first instance's; a later instance's own value changes nothing.
CaseResult FirstInstanceSetsTheLimit() {
    struct Limits {
        DWORD first;
        DWORD later;
        int created;  // instances in all before 231
    };
    const Limits cases[] = {{4, 2, 4}, {1, 4, 1}, {2, 4, 2}, {PIPE_UNLIMITED_INSTANCES, 3, 20}};
    for (const Limits& c : cases) {
        const std::wstring name = UniquePipeName();
        std::vector<OwnedHandle> kept;
        EXPECT_EQ("the first instance's creation", 0, CreateError(name, kOpenMode, kMessageMode, c.first, kept));
        for (int i = 1; i < c.created; ++i) {
            EXPECT_EQ(Text("instance ", i + 1, " with ", c.later, " after a first with ", c.first), 0,
                      CreateError(name, kOpenMode, kMessageMode, c.later, kept));
        }
        if (c.first != PIPE_UNLIMITED_INSTANCES) {
            EXPECT_EQ(Text("instance ", c.created + 1, " with ", c.later, " after a first with ", c.first),
                      ERROR_PIPE_BUSY, CreateError(name, kOpenMode, kMessageMode, c.later, kept));
        }
    }
    // Once every instance has gone, the next first instance sets it anew.
    const std::wstring name = UniquePipeName();
    {
        std::vector<OwnedHandle> kept;
        EXPECT_EQ("the first instance with 1", 0, CreateError(name, kOpenMode, kMessageMode, 1, kept));
    }
    std::vector<OwnedHandle> kept;
    EXPECT_EQ("a new first instance with 2", 0, CreateError(name, kOpenMode, kMessageMode, 2, kept));
    EXPECT_EQ("its second instance", 0, CreateError(name, kOpenMode, kMessageMode, 2, kept));
    return "";
}

// Windows documents that FILE_FLAG_FIRST_PIPE_INSTANCE fails with
// ERROR_ACCESS_DENIED on a name that has instances; Wine creates the
// instance all the same.
CaseResult FirstPipeInstanceFlag() {
    const std::wstring name = UniquePipeName();
    std::vector<OwnedHandle> kept;
    EXPECT_EQ("FILE_FLAG_FIRST_PIPE_INSTANCE on a name without instances", 0,
              CreateError(name, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE, kMessageMode, 4, kept));
    const DWORD error = CreateError(name, kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE, kMessageMode, 4, kept);
    EXPECT_TRUE(Text("FILE_FLAG_FIRST_PIPE_INSTANCE on a name with an instance: expected ", ERROR_ACCESS_DENIED,
                     " (or Wine's 0), got ", error),
                error == ERROR_ACCESS_DENIED || error == 0);
    EXPECT_EQ("a plain instance after it", 0, CreateError(name, kOpenMode, kMessageMode, 4, kept));
    return "";
}

// Each client takes the instance that has listened longest: creation order,
// and an instance that listens again after a disconnect goes behind the rest.
// ConnectNamedPipe then tells which took it: ERROR_PIPE_CONNECTED on that
// one, pending on the others.
CaseResult LongestListeningInstanceTakesTheClient() {
    const std::wstring name = UniquePipeName();
    std::array<OwnedHandle, 3> servers;
    for (OwnedHandle& server : servers) {
        server = OwnedHandle(CreateServerEnd(name, 4));
        EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    }
    std::array<AsyncIo, 3> connects;
    // The youngest waits in ConnectNamedPipe first: waiting does not put it ahead.
    EXPECT_EQ("ConnectNamedPipe on the third instance", ERROR_IO_PENDING, connects[2].StartConnect(servers[2].Get()));
    ClientOpen first = OpenClientEnd(name);
    EXPECT_TRUE(first.failure, first.handle.Valid());
    EXPECT_EQ("ConnectNamedPipe on the first instance after the first client", ERROR_PIPE_CONNECTED,
              connects[0].StartConnect(servers[0].Get()));
    EXPECT_EQ("ConnectNamedPipe on the second instance after the first client", ERROR_IO_PENDING,
              connects[1].StartConnect(servers[1].Get()));
    EXPECT_TRUE("the third instance's connect completed for the first client", !IsSignalled(connects[2].Event(), 50));

    first.handle.Close();
    EXPECT_EQ("DisconnectNamedPipe on the first instance", 0, ErrorUnless(DisconnectNamedPipe(servers[0].Get())));
    AsyncIo again;
    EXPECT_EQ("ConnectNamedPipe on the first instance again", ERROR_IO_PENDING, again.StartConnect(servers[0].Get()));

    ClientOpen second = OpenClientEnd(name);
    EXPECT_TRUE(second.failure, second.handle.Valid());
    EXPECT_TRUE("the second client did not connect the second instance", IsSignalled(connects[1].Event(), kTimeoutMs));
    EXPECT_TRUE("the second client connected the first instance too", !IsSignalled(again.Event(), 50));
    ClientOpen third = OpenClientEnd(name);
    EXPECT_TRUE(third.failure, third.handle.Valid());
    EXPECT_TRUE("the third client did not connect the third instance", IsSignalled(connects[2].Event(), kTimeoutMs));
    EXPECT_TRUE("the third client connected the first instance", !IsSignalled(again.Event(), 50));
    ClientOpen fourth = OpenClientEnd(name);
    EXPECT_TRUE(fourth.failure, fourth.handle.Valid());
    EXPECT_TRUE("the fourth client did not connect the first instance", IsSignalled(again.Event(), kTimeoutMs));
    return "";
}

// An instance that a client left and that was disconnected does not listen
// until ConnectNamedPipe: a client finds the name busy meanwhile.
CaseResult DisconnectedInstanceDoesNotListen() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateServerEnd(name));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    {
        ClientOpen client = OpenClientEnd(name);
        EXPECT_TRUE(client.failure, client.handle.Valid());
    }
    EXPECT_EQ("DisconnectNamedPipe", 0, ErrorUnless(DisconnectNamedPipe(server.Get())));
    ClientOpen busy = OpenClientEnd(name);
    EXPECT_EQ("CreateFileW with the only instance disconnected", ERROR_PIPE_BUSY, busy.error);
    AsyncIo connect;
    EXPECT_EQ("ConnectNamedPipe after the disconnect", ERROR_IO_PENDING, connect.StartConnect(server.Get()));
    ClientOpen client = OpenClientEnd(name);
    EXPECT_TRUE(client.failure, client.handle.Valid());
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(connect.Finish(error, bytes));
    EXPECT_EQ("the connect's result", 0, error);
    return "";
}

}  // namespace

std::vector<Case> InstanceCases() {
    return {
        {"instances.later_may_differ_but_not_in_direction", LaterInstanceMayDifferButNotInDirection},
        {"instances.first_instance_sets_the_limit", FirstInstanceSetsTheLimit},
        {"instances.first_pipe_instance_flag", FirstPipeInstanceFlag},
        {"instances.longest_listening_takes_the_client", LongestListeningInstanceTakesTheClient},
        {"instances.disconnected_does_not_listen", DisconnectedInstanceDoesNotListen},
    };
}

}  // namespace conformance
