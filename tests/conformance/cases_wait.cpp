// WaitNamedPipeW and CallNamedPipeW (and their ANSI forms): waiting for an
// instance that listens, the time-outs, and the one-call client.
#include "pipe_support.h"

#include <chrono>
#include <cstring>

namespace conformance {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Makes one of at most four instances of name with 256-byte buffers; timeout becomes
// nDefaultTimeOut, the wait that NMPWAIT_USE_DEFAULT_WAIT asks for. The raw handle belongs to the
// caller, and a failure comes back as INVALID_HANDLE_VALUE.
HANDLE ServerWithTimeout(const std::wstring& name, DWORD timeout, DWORD pipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE) {
    return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, pipeMode, 4, 256, 256, timeout,
                            nullptr);
}

// WaitNamedPipeW's outcome (0: TRUE) and how long it took, run on a helper
// thread so that a wait that never ends fails the case.
struct Waited {
    DWORD error = 0;
    long long ms = 0;
};
// The returned text tells only whether the helper thread started and ended; what WaitNamedPipeW
// did is in waited, so callers check both. waited is read after Join, and if Join gives up, the
// HelperThread destructor still waits or aborts the run, so the captured references stay valid.
std::string Wait(const std::wstring& name, DWORD timeout, Waited& waited) {
    HelperThread waiter([&]() -> DWORD {
        const auto start = Clock::now();
        // The last error belongs to the calling thread, so it has to be taken here, inside the
        // helper thread.
        waited.error = ErrorUnless(WaitNamedPipeW(name.c_str(), timeout));
        waited.ms = MsSince(start);
        return 0;
    });
    EXPECT_TRUE("CreateThread failed", waiter.Started());
    // 3 * 5000 = 15000 ms, well beyond the finite time-outs the cases use (4000 ms at most), so
    // giving up here means a wait that hangs.
    EXPECT_TRUE("WaitNamedPipeW did not return", waiter.Join(3 * kTimeoutMs));
    return "";
}

CaseResult WaitWithoutInstance() {
    // A name without instances fails at once whatever the time-out, even with
    // NMPWAIT_WAIT_FOREVER; there is nothing to wait for.
    for (DWORD timeout : {DWORD(100), DWORD(NMPWAIT_WAIT_FOREVER), DWORD(NMPWAIT_USE_DEFAULT_WAIT)}) {
        Waited waited;
        RETURN_IF_FAILED(Wait(UniquePipeName(), timeout, waited));
        EXPECT_EQ(Text("WaitNamedPipeW(", timeout, ") with no instance"), ERROR_FILE_NOT_FOUND, waited.error);
        EXPECT_TRUE(Text("WaitNamedPipeW(", timeout, ") with no instance waited ", waited.ms, " ms"), waited.ms < kTimeoutMs);
    }
    struct Form {
        const wchar_t* name;
        DWORD error;
    };
    for (const Form& form : {Form{L"C:\\not-a-pipe", ERROR_PATH_NOT_FOUND}, Form{L"\\\\.\\pipe\\", ERROR_INVALID_PARAMETER}}) {
        Waited waited;
        RETURN_IF_FAILED(Wait(form.name, 100, waited));
        EXPECT_EQ(Text("WaitNamedPipeW of a name of another form"), form.error, waited.error);
    }
    return "";
}

CaseResult WaitForListeningInstance() {
    const std::wstring name = UniquePipeName();
    // No ConnectNamedPipe follows: a new instance counts as listening from its creation, so the
    // endless wait below must return.
    OwnedHandle server(ServerWithTimeout(name, 0));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    Waited waited;
    RETURN_IF_FAILED(Wait(name, NMPWAIT_WAIT_FOREVER, waited));
    EXPECT_EQ("WaitNamedPipeW with an instance listening", 0, waited.error);
    // The wait takes nothing: the instance is still there for a client.
    ClientOpen client = OpenClientEnd(name);
    EXPECT_TRUE(client.failure, client.handle.Valid());
    return "";
}

// With every instance taken: the time-out given, or the name's first
// instance's own (nDefaultTimeOut), ends the wait with ERROR_SEM_TIMEOUT.
CaseResult WaitTimesOut() {
    const std::wstring name = UniquePipeName();
    // The two defaults lie far apart so that the elapsed time shows which instance's value was
    // used: 300 ms falls inside the range checked below, 4000 ms outside it.
    OwnedHandle first(ServerWithTimeout(name, 300));
    OwnedHandle second(ServerWithTimeout(name, 4000));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), first.Valid() && second.Valid());
    // Two opens take both instances. Neither is disconnected afterwards, so none listens again
    // during the waits.
    ClientOpen one = OpenClientEnd(name);
    ClientOpen two = OpenClientEnd(name);
    EXPECT_TRUE(one.failure + two.failure, one.handle.Valid() && two.handle.Valid());
    Waited waited;
    RETURN_IF_FAILED(Wait(name, 100, waited));
    EXPECT_EQ("WaitNamedPipeW(100) with every instance taken", ERROR_SEM_TIMEOUT, waited.error);
    // 90 rather than 100 ms leaves room for a coarse timer; an immediate ERROR_SEM_TIMEOUT would
    // still fail.
    EXPECT_TRUE(Text("WaitNamedPipeW(100) returned after ", waited.ms, " ms"), waited.ms >= 90);
    RETURN_IF_FAILED(Wait(name, NMPWAIT_USE_DEFAULT_WAIT, waited));
    EXPECT_EQ("WaitNamedPipeW(NMPWAIT_USE_DEFAULT_WAIT) with every instance taken", ERROR_SEM_TIMEOUT, waited.error);
    EXPECT_TRUE(Text("the first instance's time-out of 300 ms ended the wait after ", waited.ms, " ms"),
                waited.ms >= 250 && waited.ms < 3000);
    // Windows takes 0 for 50 ms; Wine ends the wait at once. Either is a time-out.
    const std::wstring other = UniquePipeName();
    OwnedHandle zero(ServerWithTimeout(other, 0));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), zero.Valid());
    ClientOpen taken = OpenClientEnd(other);
    EXPECT_TRUE(taken.failure, taken.handle.Valid());
    RETURN_IF_FAILED(Wait(other, NMPWAIT_USE_DEFAULT_WAIT, waited));
    EXPECT_EQ("WaitNamedPipeW(NMPWAIT_USE_DEFAULT_WAIT) with a default time-out of 0", ERROR_SEM_TIMEOUT, waited.error);
    return "";
}

// A wait ends as soon as an instance listens: a new one, or one that listens
// again after a disconnect.
CaseResult WaitEndsWhenAnInstanceListens() {
    // The first pass creates a second instance during the wait, the second pass reuses the first
    // instance.
    for (bool relisten : {false, true}) {
        const std::wstring name = UniquePipeName();
        OwnedHandle server(ServerWithTimeout(name, 0));
        EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
        {
            // The client closes at the end of this block, but the instance stays taken until the
            // server disconnects it, so the wait has something to wait for.
            ClientOpen client = OpenClientEnd(name);
            EXPECT_TRUE(client.failure, client.handle.Valid());
        }
        if (relisten) {
            // A disconnected instance does not listen yet; that takes the ConnectNamedPipe in the
            // helper thread.
            EXPECT_EQ("DisconnectNamedPipe", 0, ErrorUnless(DisconnectNamedPipe(server.Get())));
        }
        // later and connect are declared before maker so that they are destroyed after it: on an
        // early return the maker's destructor first waits for the thread that still uses them.
        OwnedHandle later;
        AsyncIo connect;
        HelperThread maker([&]() -> DWORD {
            // Gives the wait below time to begin before an instance listens. The check for 150 ms
            // leaves 50 ms for starting the waiting thread.
            Sleep(200);
            if (relisten) {
                connect.StartConnect(server.Get());
            } else {
                later = OwnedHandle(ServerWithTimeout(name, 0));
            }
            return 0;
        });
        EXPECT_TRUE("CreateThread failed", maker.Started());
        Waited waited;
        RETURN_IF_FAILED(Wait(name, NMPWAIT_WAIT_FOREVER, waited));
        // The wait can return before the maker has finished its last statements, so the thread is
        // joined before its locals go.
        EXPECT_TRUE("the helper thread did not end", maker.Join());
        EXPECT_EQ(Text("WaitNamedPipeW while ", relisten ? "a disconnected instance listens again" : "a new instance comes"),
                  0, waited.error);
        EXPECT_TRUE(Text("WaitNamedPipeW returned after ", waited.ms, " ms, before the instance listened"), waited.ms >= 150);
    }
    return "";
}

// A server thread for CallNamedPipe: takes one request and answers `reply`.
DWORD AnswerOne(HANDLE server, const std::string& reply) {
    AsyncIo connect;
    DWORD error = 0;
    DWORD bytes = 0;
    // ERROR_PIPE_CONNECTED is a success here: the client may have opened the instance between its
    // creation and this call. The return values 1, 2 and 3 tell the caller which step failed,
    // connect, read or write.
    if (!connect.Outcome(connect.StartConnect(server), error, bytes).empty() ||
        (error != 0 && error != ERROR_PIPE_CONNECTED)) {
        return 1;
    }
    AsyncIo read(256);
    if (!read.Outcome(read.StartRead(server, 256), error, bytes).empty() || error != 0) {
        return 2;
    }
    AsyncIo write;
    if (!write.Outcome(write.StartWrite(server, Bytes(reply.begin(), reply.end())), error, bytes).empty() || error != 0) {
        return 3;
    }
    // The client reads before it closes; a moment for it, then the instance may go.
    Sleep(100);
    return 0;
}

CaseResult CallRoundTrip() {
    struct Call {
        bool ansi;
        DWORD outSize;
        DWORD error;
        DWORD read;
    };
    const std::string reply = "a reply of thirty-two characters";
    // The reply is 32 bytes long. A 64-byte buffer takes it whole (error 0, 32 read); an 8-byte
    // buffer gets the first 8 bytes and ERROR_MORE_DATA.
    for (const Call& c : {Call{false, 64, 0, 32}, Call{true, 64, 0, 32}, Call{false, 8, ERROR_MORE_DATA, 8}}) {
        const std::wstring name = UniquePipeName();
        OwnedHandle server(ServerWithTimeout(name, 0));
        EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
        HelperThread answer([&] { return AnswerOne(server.Get(), reply); });
        char request[] = "request";
        char out[64] = {};
        // 77 matches no expected count, so a call that leaves read untouched is noticed.
        DWORD read = 77;
        // Narrows character by character, which is right only for ASCII names.
        const std::string ansiName(name.begin(), name.end());
        // The error is taken before Join, whose own system calls could replace it.
        const DWORD error = ErrorUnless(
            c.ansi ? CallNamedPipeA(ansiName.c_str(), request, sizeof request, out, c.outSize, &read, 1000)
                   : CallNamedPipeW(name.c_str(), request, sizeof request, out, c.outSize, &read, 1000));
        EXPECT_TRUE("the server thread did not end", answer.Join());
        // Read after Join, since a running thread has no exit code of its own yet.
        EXPECT_EQ("the server thread's result", 0, answer.ExitCode());
        EXPECT_EQ(Text(c.ansi ? "CallNamedPipeA" : "CallNamedPipeW", " with ", c.outSize, " bytes for the reply"),
                  c.error, error);
        EXPECT_EQ("bytes read", c.read, read);
        EXPECT_TRUE("the reply's bytes", std::memcmp(out, reply.data(), c.read) == 0);
    }
    return "";
}

CaseResult CallFailures() {
    char request[] = "x";
    char out[8];
    DWORD read = 77;
    EXPECT_EQ("CallNamedPipeW with no instance", ERROR_FILE_NOT_FOUND,
              ErrorUnless(CallNamedPipeW(UniquePipeName().c_str(), request, 1, out, sizeof out, &read, 100)));
    // A call that finds no pipe must leave the count alone, so it still holds 77.
    EXPECT_EQ("bytes read after a failed call", 77, read);
    const std::wstring wideNone = UniquePipeName();
    const std::string none(wideNone.begin(), wideNone.end());
    EXPECT_EQ("WaitNamedPipeA with no instance", ERROR_FILE_NOT_FOUND, ErrorUnless(WaitNamedPipeA(none.c_str(), 100)));

    const std::wstring name = UniquePipeName();
    OwnedHandle server(ServerWithTimeout(name, 0));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    // The name allows four instances but only this one exists, so one client is enough to make the
    // call wait.
    ClientOpen taken = OpenClientEnd(name);
    EXPECT_TRUE(taken.failure, taken.handle.Valid());
    const auto start = Clock::now();
    EXPECT_EQ("CallNamedPipeW with the only instance taken", ERROR_SEM_TIMEOUT,
              ErrorUnless(CallNamedPipeW(name.c_str(), request, 1, out, sizeof out, &read, 200)));
    // 180 of the 200 ms asked for, again with room for the timer.
    EXPECT_TRUE("CallNamedPipeW did not wait its time-out", MsSince(start) >= 180);

    // Only a message pipe: the call's message read mode is refused on a byte pipe.
    const std::wstring bytePipe = UniquePipeName();
    // This instance is free, so the call does not fail for want of one; the pipe's type decides
    // the result.
    OwnedHandle byteServer(ServerWithTimeout(bytePipe, 0, PIPE_TYPE_BYTE));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), byteServer.Valid());
    EXPECT_EQ("CallNamedPipeW on a byte pipe", ERROR_INVALID_PARAMETER,
              ErrorUnless(CallNamedPipeW(bytePipe.c_str(), request, 1, out, sizeof out, &read, 100)));
    return "";
}

}  // namespace

std::vector<Case> WaitCases() {
    return {
        {"wait.without_instance", WaitWithoutInstance},
        {"wait.for_listening_instance", WaitForListeningInstance},
        {"wait.times_out", WaitTimesOut},
        {"wait.ends_when_an_instance_listens", WaitEndsWhenAnInstanceListens},
        {"call.round_trip", CallRoundTrip},
        {"call.failures", CallFailures},
    };
}

}  // namespace conformance
