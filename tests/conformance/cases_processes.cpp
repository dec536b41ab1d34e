// Instances of one pipe name in two processes: the limit counted over both,
// busy against not found, the longest-listening instance first whichever
// process holds it, and a killed process's instances given back. The second
// process is a copy of this program (ChildMain) that creates instances and
// connects them as the first one tells it over a control pipe.
#include "child_process.h"
#include "pipe_support.h"

#include <cstdlib>
#include <memory>

namespace conformance {
namespace {

const char kChildPrefix[] = "child:";
const char kWritten[] = "from the second process";

std::wstring Widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

std::string Narrow(const std::wstring& ascii) {
    return std::string(ascii.begin(), ascii.end());
}

// The second process, as the first one sees it: each command is one message,
// answered with the Win32 error code of what it did (0: success).
class Child {
public:
    Child() : controlName(UniquePipeName()) {}

    std::string Start() {
        control = OwnedHandle(CreateServerEnd(controlName, 1, 4096, 4096));
        EXPECT_TRUE(Text("CreateNamedPipeW of the control pipe failed with ", GetLastError()), control.Valid());
        AsyncIo connect;
        const DWORD started = connect.StartConnect(control.Get());
        EXPECT_EQ("ConnectNamedPipe on the control pipe", ERROR_IO_PENDING, started);
        process.reset(new ChildProcess(kChildPrefix + Narrow(controlName)));
        EXPECT_TRUE("the second process could not be started", process->Started());
        // A process start under Wine on a busy machine may take seconds.
        EXPECT_TRUE("the second process did not connect to the control pipe", IsSignalled(connect.Event(), 6 * kTimeoutMs));
        DWORD error = 0;
        DWORD bytes = 0;
        RETURN_IF_FAILED(connect.Finish(error, bytes));
        EXPECT_EQ("the second process's connect to the control pipe", 0, error);
        return "";
    }

    // Creates an instance of name there; its index is the count of earlier creations.
    std::string Create(const std::wstring& name, DWORD maxInstances, DWORD& error) {
        return Command(Text("create ", maxInstances, " ", Narrow(name)), error);
    }
    // ConnectNamedPipe on its instance `index`.
    std::string Connect(int index, DWORD& error) { return Command(Text("connect ", index), error); }
    // Writes kWritten there, through its instance `index`.
    std::string Write(int index, DWORD& error) { return Command(Text("write ", index), error); }

    void Kill() { process->Kill(); }
    bool Ended(DWORD ms = kTimeoutMs) { return process->Wait(ms); }

private:
    std::string Command(const std::string& text, DWORD& error) {
        RETURN_IF_FAILED(SendText(text));
        AsyncIo read(64);
        DWORD bytes = 0;
        DWORD readError = 0;
        RETURN_IF_FAILED(read.Outcome(read.StartRead(control.Get(), 64), readError, bytes));
        EXPECT_EQ(Text("the answer to \"", text, "\""), 0, readError);
        const Bytes answer = read.Received(bytes);
        error = static_cast<DWORD>(std::strtoul(std::string(answer.begin(), answer.end()).c_str(), nullptr, 10));
        return "";
    }
    std::string SendText(const std::string& text) {
        AsyncIo write;
        DWORD error = 0;
        DWORD bytes = 0;
        RETURN_IF_FAILED(write.Outcome(write.StartWrite(control.Get(), Bytes(text.begin(), text.end())), error, bytes));
        EXPECT_EQ(Text("sending \"", text, "\""), 0, error);
        return "";
    }

    const std::wstring controlName;
    OwnedHandle control;
    std::unique_ptr<ChildProcess> process;
};

#define START_CHILD(child) \
    Child child;           \
    RETURN_IF_FAILED(child.Start())

CaseResult LimitCountedOverBothProcesses() {
    START_CHILD(child);
    const std::wstring name = UniquePipeName();
    OwnedHandle first(CreateServerEnd(name, 3));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), first.Valid());
    DWORD error = 0;
    for (int i = 0; i < 2; ++i) {
        RETURN_IF_FAILED(child.Create(name, 3, error));
        EXPECT_EQ(Text("the second process's instance ", i + 1), 0, error);
    }
    RETURN_IF_FAILED(child.Create(name, 3, error));
    EXPECT_EQ("the second process's instance beyond the limit", ERROR_PIPE_BUSY, error);
    OwnedHandle extra(CreateServerEnd(name, 3));
    EXPECT_EQ("this process's instance beyond the limit", ERROR_PIPE_BUSY, extra.Valid() ? 0 : GetLastError());
    return "";
}

// Taken instances in another process make the name busy; once that process
// has ended, the name is gone.
CaseResult BusyWhileAnotherProcessHoldsTheInstance() {
    START_CHILD(child);
    const std::wstring name = UniquePipeName();
    DWORD error = 0;
    RETURN_IF_FAILED(child.Create(name, 4, error));
    EXPECT_EQ("the second process's instance", 0, error);
    ClientOpen first = OpenClientEnd(name);
    EXPECT_TRUE(first.failure, first.handle.Valid());
    RETURN_IF_FAILED(child.Connect(0, error));
    EXPECT_EQ("ConnectNamedPipe there after the client opened", ERROR_PIPE_CONNECTED, error);
    ClientOpen second = OpenClientEnd(name);
    EXPECT_EQ("CreateFileW with the other process's only instance taken", ERROR_PIPE_BUSY, second.error);
    child.Kill();
    EXPECT_TRUE("the second process did not end", child.Ended());
    ClientOpen third = OpenClientEnd(name);
    EXPECT_EQ("CreateFileW once the other process has ended", ERROR_FILE_NOT_FOUND, third.error);
    return "";
}

// Listening order holds over both processes: this one's first instance, the
// other's, this one's second.
CaseResult LongestListeningFirstOverBothProcesses() {
    START_CHILD(child);
    const std::wstring name = UniquePipeName();
    OwnedHandle older(CreateServerEnd(name, 4));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), older.Valid());
    DWORD error = 0;
    RETURN_IF_FAILED(child.Create(name, 4, error));
    EXPECT_EQ("the second process's instance", 0, error);
    OwnedHandle younger(CreateServerEnd(name, 4));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), younger.Valid());
    AsyncIo olderConnect;
    AsyncIo youngerConnect;
    EXPECT_EQ("ConnectNamedPipe on the younger instance", ERROR_IO_PENDING, youngerConnect.StartConnect(younger.Get()));

    ClientOpen first = OpenClientEnd(name);
    EXPECT_TRUE(first.failure, first.handle.Valid());
    EXPECT_EQ("ConnectNamedPipe on the oldest instance after the first client", ERROR_PIPE_CONNECTED,
              olderConnect.StartConnect(older.Get()));
    RETURN_IF_FAILED(child.Connect(0, error));
    EXPECT_EQ("ConnectNamedPipe in the second process after the first client", ERROR_IO_PENDING, error);

    ClientOpen second = OpenClientEnd(name);
    EXPECT_TRUE(second.failure, second.handle.Valid());
    EXPECT_TRUE("the second client connected the youngest instance", !IsSignalled(youngerConnect.Event(), 50));
    ClientOpen third = OpenClientEnd(name);
    EXPECT_TRUE(third.failure, third.handle.Valid());
    EXPECT_TRUE("the third client did not connect the youngest instance",
                IsSignalled(youngerConnect.Event(), kTimeoutMs));
    return "";
}

// An instance made after another process's, in the place of one that
// closed, still comes after it.
CaseResult YoungerInstanceInAnOlderPlaceComesLater() {
    START_CHILD(child);
    const std::wstring name = UniquePipeName();
    OwnedHandle gone(CreateServerEnd(name, 4));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), gone.Valid());
    DWORD error = 0;
    RETURN_IF_FAILED(child.Create(name, 4, error));
    EXPECT_EQ("the second process's instance", 0, error);
    gone.Close();
    OwnedHandle younger(CreateServerEnd(name, 4));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), younger.Valid());
    ClientOpen client = OpenClientEnd(name);
    EXPECT_TRUE(client.failure, client.handle.Valid());
    RETURN_IF_FAILED(child.Connect(0, error));
    EXPECT_EQ("ConnectNamedPipe on the older instance, in the second process", ERROR_PIPE_CONNECTED, error);
    AsyncIo connect;
    EXPECT_EQ("ConnectNamedPipe on the younger instance", ERROR_IO_PENDING, connect.StartConnect(younger.Get()));
    return "";
}

// A killed process's instances are given back at once: they count no more,
// and no client is handed to them although they had listened longest.
CaseResult KilledProcessGivesItsInstancesBack() {
    START_CHILD(child);
    const std::wstring name = UniquePipeName();
    DWORD error = 0;
    for (int i = 0; i < 2; ++i) {
        RETURN_IF_FAILED(child.Create(name, 3, error));
        EXPECT_EQ(Text("the second process's instance ", i + 1), 0, error);
    }
    OwnedHandle third(CreateServerEnd(name, 3));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), third.Valid());
    OwnedHandle beyond(CreateServerEnd(name, 3));
    EXPECT_EQ("an instance beyond the limit", ERROR_PIPE_BUSY, beyond.Valid() ? 0 : GetLastError());

    child.Kill();
    EXPECT_TRUE("the second process did not end", child.Ended());
    std::vector<OwnedHandle> more;
    for (int i = 0; i < 2; ++i) {
        more.emplace_back(CreateServerEnd(name, 3));
        EXPECT_TRUE(Text("CreateNamedPipeW in place of a killed process's instance failed with ", GetLastError()),
                    more.back().Valid());
    }
    AsyncIo connect;
    EXPECT_EQ("ConnectNamedPipe on the oldest instance left", ERROR_IO_PENDING, connect.StartConnect(third.Get()));
    ClientOpen client = OpenClientEnd(name);
    EXPECT_TRUE(client.failure, client.handle.Valid());
    DWORD bytes = 0;
    RETURN_IF_FAILED(connect.Finish(error, bytes));
    EXPECT_EQ("the connect of the instance that the client took", 0, error);
    RETURN_IF_FAILED(SendOne(client.handle.Get(), third.Get(), WireText("served")));
    return "";
}

// A pending read is done when the writer in another process has written,
// for Internal alone (HasOverlappedIoCompleted): also after a wait on its
// event, once nobody waits on that event any more.
CaseResult ReadDoneForInternalAloneAfterAWaitOnItsEvent() {
    START_CHILD(child);
    const std::wstring name = UniquePipeName();
    DWORD error = 0;
    RETURN_IF_FAILED(child.Create(name, 1, error));
    EXPECT_EQ("the second process's instance", 0, error);
    ClientOpen client = OpenClientEnd(name);
    EXPECT_TRUE(client.failure, client.handle.Valid());
    RETURN_IF_FAILED(child.Connect(0, error));
    EXPECT_EQ("ConnectNamedPipe there after the client opened", ERROR_PIPE_CONNECTED, error);
    OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    char buffer[64];
    OVERLAPPED ov{};
    ov.hEvent = event.Get();
    DWORD bytes = 0;
    // First a read that this thread waits for, asleep when the other process writes.
    EXPECT_EQ("the first ReadFile", ERROR_IO_PENDING, ErrorUnless(ReadFile(client.handle.Get(), buffer, 64, nullptr, &ov)));
    DWORD firstWrite = 77;
    std::string firstFailure;
    HelperThread writer([&]() -> DWORD {
        Sleep(100);
        firstFailure = child.Write(0, firstWrite);
        return 0;
    });
    EXPECT_TRUE("CreateThread failed", writer.Started());
    const DWORD woke = WaitForSingleObject(event.Get(), kTimeoutMs);
    EXPECT_TRUE("the writing thread did not end", writer.Join());
    RETURN_IF_FAILED(firstFailure);
    EXPECT_EQ("the second process's first write", 0, firstWrite);
    EXPECT_EQ("the wait on the first read's event", WAIT_OBJECT_0, woke);
    EXPECT_EQ("GetOverlappedResult of the first read", 0, ErrorUnless(GetOverlappedResult(client.handle.Get(), &ov, &bytes, FALSE)));
    EXPECT_EQ("the first read's bytes", sizeof kWritten - 1, bytes);
    // Then one that nothing waits for.
    ov = OVERLAPPED{};
    ov.hEvent = event.Get();
    EXPECT_EQ("the second ReadFile", ERROR_IO_PENDING, ErrorUnless(ReadFile(client.handle.Get(), buffer, 64, nullptr, &ov)));
    RETURN_IF_FAILED(child.Write(0, error));
    EXPECT_EQ("the second process's second write", 0, error);
    // HasOverlappedIoCompleted, as an atomic load: the completion is stored
    // by another thread (on Windows, by the system) meanwhile.
    const auto completed = [&ov] { return __atomic_load_n(&ov.Internal, __ATOMIC_ACQUIRE) != STATUS_PENDING; };
    for (DWORD slept = 0; !completed() && slept < kTimeoutMs; ++slept) {
        Sleep(1);
    }
    const bool done = completed();
    if (!done) {
        CancelIo(client.handle.Get());
    }
    GetOverlappedResult(client.handle.Get(), &ov, &bytes, TRUE);  // never leaves the record pending
    EXPECT_TRUE("the second read was still pending for Internal a while after the other process wrote", done);
    EXPECT_EQ("the second read's bytes", sizeof kWritten - 1, bytes);
    return "";
}

}  // namespace

std::vector<Case> ProcessCases() {
    return {
        {"processes.limit_counted_over_both", LimitCountedOverBothProcesses},
        {"processes.busy_while_another_holds_the_instance", BusyWhileAnotherProcessHoldsTheInstance},
        {"processes.longest_listening_first_over_both", LongestListeningFirstOverBothProcesses},
        {"processes.younger_instance_in_an_older_place_comes_later", YoungerInstanceInAnOlderPlaceComesLater},
        {"processes.killed_process_gives_instances_back", KilledProcessGivesItsInstancesBack},
        {"processes.read_done_for_internal_alone_after_a_wait", ReadDoneForInternalAloneAfterAWaitOnItsEvent},
    };
}

bool IsChildArgument(const char* argument) {
    return std::string(argument).rfind(kChildPrefix, 0) == 0;
}

// The second process: commands from the control pipe until it closes.
int ChildMain(const char* argument) {
    const std::wstring controlName = Widen(std::string(argument).substr(sizeof kChildPrefix - 1));
    OwnedHandle control(CreateFileW(controlName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!control.Valid() || !SetNamedPipeHandleState(control.Get(), &mode, nullptr, nullptr)) {
        return 3;
    }
    std::vector<OwnedHandle> instances;
    std::vector<std::unique_ptr<AsyncIo>> connects;  // kept, so that a pending connect stays pending
    for (;;) {
        char command[512];
        DWORD bytes = 0;
        if (!ReadFile(control.Get(), command, sizeof command - 1, &bytes, nullptr)) {
            return 0;
        }
        command[bytes] = '\0';
        const std::string text(command);
        DWORD result = ERROR_INVALID_PARAMETER;
        if (text.rfind("create ", 0) == 0) {
            char* rest = nullptr;
            const DWORD maxInstances = static_cast<DWORD>(std::strtoul(command + 7, &rest, 10));
            instances.emplace_back(CreateServerEnd(Widen(rest + 1), maxInstances));
            result = instances.back().Valid() ? 0 : GetLastError();
        } else if (text.rfind("write ", 0) == 0) {
            const size_t index = std::strtoul(command + 6, nullptr, 10);
            if (index < instances.size()) {
                AsyncIo write;
                DWORD written = 0;
                const std::string failure =
                    write.Outcome(write.StartWrite(instances[index].Get(), Bytes(kWritten, kWritten + sizeof kWritten - 1)),
                                  result, written);
                if (!failure.empty()) {
                    result = ERROR_GEN_FAILURE;
                }
            }
        } else if (text.rfind("connect ", 0) == 0) {
            const size_t index = std::strtoul(command + 8, nullptr, 10);
            if (index < instances.size()) {
                connects.emplace_back(new AsyncIo());
                result = connects.back()->StartConnect(instances[index].Get());
            }
        }
        const std::string answer = Text(result);
        if (!WriteFile(control.Get(), answer.data(), static_cast<DWORD>(answer.size()), &bytes, nullptr)) {
            return 0;
        }
    }
}

}  // namespace conformance
