// Pipe information cases: GetNamedPipeInfo, GetNamedPipeHandleState (both
// forms), the process ids of both ends, and the ANSI forms of the calls that
// create and open pipes and events.
#include "pipe_support.h"

#include <cstring>

namespace conformance {
namespace {

// Windows documents PIPE_UNLIMITED_INSTANCES (255) as what GetNamedPipeInfo
// reports for a pipe created so; Wine reports 0xFFFFFFFF instead.
const DWORD kWineUnlimitedInstances = 0xFFFFFFFF;

// Returns the raw handle, INVALID_HANDLE_VALUE on failure, so callers hand it to an OwnedHandle
// and test Valid() before going on. The end is synchronous unless openMode carries
// FILE_FLAG_OVERLAPPED. The out size comes before the in size, the same order in which CheckInfo
// compares them.
HANDLE CreatePlain(const std::wstring& name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outSize,
                   DWORD inSize) {
    return CreateNamedPipeW(name.c_str(), openMode, pipeMode, maxInstances, outSize, inSize, 0, nullptr);
}

// Opens a synchronous client end. It does not wait for a free instance, so the server end must
// exist and be unconnected before the call. The new end starts in byte read mode even on a message
// pipe, which is why some cases set PIPE_READMODE_MESSAGE afterwards.
HANDLE OpenPlain(const std::wstring& name, DWORD access) {
    return CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The fields start at 77, a value no case here expects, so a field that the call leaves unwritten
// shows up as a mismatch instead of passing by chance as a 0.
struct Info {
    DWORD flags = 77;
    DWORD out = 77;
    DWORD in = 77;
    DWORD max = 77;
};

// Compares all four answers for one end. The out and in sizes are the server's own, for a client
// end too: they are not swapped to suit the side that asks. The result is text, so a caller passes
// it on through RETURN_IF_FAILED, and the label in which tells the failing end apart.
std::string CheckInfo(const char* which, HANDLE pipe, DWORD flags, DWORD out, DWORD in, DWORD max) {
    Info got;
    EXPECT_EQ(Text("GetNamedPipeInfo on the ", which), 0,
              ErrorUnless(GetNamedPipeInfo(pipe, &got.flags, &got.out, &got.in, &got.max)));
    EXPECT_EQ(Text("the ", which, "'s flags"), flags, got.flags);
    EXPECT_EQ(Text("the ", which, "'s out-buffer size"), out, got.out);
    EXPECT_EQ(Text("the ", which, "'s in-buffer size"), in, got.in);
    EXPECT_EQ(Text("the ", which, "'s maximum of instances"), max, got.max);
    // Each out pointer is optional, and a call with none of them must still succeed on a valid
    // pipe.
    EXPECT_EQ(Text("GetNamedPipeInfo on the ", which, " asking for nothing"), 0,
              ErrorUnless(GetNamedPipeInfo(pipe, nullptr, nullptr, nullptr, nullptr)));
    return "";
}

// Both ends report the server's sizes as given, the type, and which end they are.
CaseResult InfoOfBothEnds() {
    const std::wstring name = UniquePipeName();
    // The two sizes differ, so an answer with out and in exchanged fails the check. The limit of 5
    // differs from the single instance made here, so a live count reported in place of the maximum
    // would show as well.
    OwnedHandle server(CreatePlain(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 5, 1000, 2000));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    OwnedHandle client(OpenPlain(name, GENERIC_READ | GENERIC_WRITE));
    EXPECT_TRUE(Text("CreateFileW failed with ", GetLastError()), client.Valid());
    // The read mode given at creation is not among the expected flags: GetNamedPipeInfo tells the
    // type and the end, while the read mode belongs to GetNamedPipeHandleState. PIPE_SERVER_END is
    // 1 and PIPE_TYPE_MESSAGE is 4, so this end reports 5.
    RETURN_IF_FAILED(CheckInfo("server end", server.Get(), PIPE_SERVER_END | PIPE_TYPE_MESSAGE, 1000, 2000, 5));
    // PIPE_CLIENT_END is 0, so the client end reports 4, the type alone, with the sizes in the
    // same order as on the server end.
    RETURN_IF_FAILED(CheckInfo("client end", client.Get(), PIPE_CLIENT_END | PIPE_TYPE_MESSAGE, 1000, 2000, 5));

    // A second pipe with the other type and one direction only. Data flows from client to server,
    // so the client has to open it with GENERIC_WRITE alone; asking for read access as well would
    // be refused.
    const std::wstring inbound = UniquePipeName();
    OwnedHandle byteServer(CreatePlain(inbound, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 4096, 8192));
    EXPECT_TRUE(Text("CreateNamedPipeW (inbound, byte) failed with ", GetLastError()), byteServer.Valid());
    OwnedHandle writer(OpenPlain(inbound, GENERIC_WRITE));
    EXPECT_TRUE(Text("CreateFileW (write only) failed with ", GetLastError()), writer.Valid());
    RETURN_IF_FAILED(CheckInfo("inbound server end", byteServer.Get(), PIPE_SERVER_END | PIPE_TYPE_BYTE, 4096, 8192, 1));
    // PIPE_CLIENT_END and PIPE_TYPE_BYTE are both 0, so the expected flags are 0; the start value
    // of 77 is what proves that the call wrote them. The out size of 4096 is reported although
    // nothing can flow that way.
    RETURN_IF_FAILED(CheckInfo("write-only client end", writer.Get(), PIPE_CLIENT_END | PIPE_TYPE_BYTE, 4096, 8192, 1));
    return "";
}

// Does not use CheckInfo, because the maximum has two accepted values here and CheckInfo compares
// with exactly one.
CaseResult InfoOfUnlimitedPipe() {
    OwnedHandle server(CreatePlain(UniquePipeName(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 0, 0));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    Info got;
    EXPECT_EQ("GetNamedPipeInfo", 0, ErrorUnless(GetNamedPipeInfo(server.Get(), &got.flags, &got.out, &got.in, &got.max)));
    // Sizes of 0 ask for the system's defaults, yet the query gives back the 0 that was passed,
    // not a size chosen in its place.
    EXPECT_EQ("the buffer sizes of 0, out", 0, got.out);
    EXPECT_EQ("the buffer sizes of 0, in", 0, got.in);
    EXPECT_TRUE(Text("the maximum of instances: expected ", PIPE_UNLIMITED_INSTANCES, " (or Wine's ",
                     kWineUnlimitedInstances, "), got ", got.max),
                got.max == PIPE_UNLIMITED_INSTANCES || got.max == kWineUnlimitedInstances);
    return "";
}

// Each information call on a handle that is no pipe.
CaseResult InfoOfNoPipe() {
    OwnedHandle event = NewEvent(true, false);
    OwnedHandle closed = NewEvent(true, false);
    // The number is copied before Close, since it is needed after its owner has let it go. Handle
    // values are reused, so an object created between the Close and the end of the loop could
    // receive this very number and make the calls fail in another way; create new objects above
    // this point.
    const HANDLE closedValue = closed.Get();
    closed.Close();
    for (HANDLE h : {event.Get(), closedValue}) {
        const char* which = h == event.Get() ? " on an event" : " on a closed handle";
        DWORD value = 0;
        ULONG pid = 0;
        // Real buffers go to TransactNamedPipe below, 1 byte to send and room for 4 to receive, so
        // that the handle is the one thing wrong with the call.
        BYTE buffer[4];
        EXPECT_EQ(Text("GetNamedPipeInfo", which), ERROR_INVALID_HANDLE,
                  ErrorUnless(GetNamedPipeInfo(h, &value, nullptr, nullptr, nullptr)));
        EXPECT_EQ(Text("GetNamedPipeHandleStateW", which), ERROR_INVALID_HANDLE,
                  ErrorUnless(GetNamedPipeHandleStateW(h, &value, nullptr, nullptr, nullptr, nullptr, 0)));
        EXPECT_EQ(Text("GetNamedPipeClientProcessId", which), ERROR_INVALID_HANDLE,
                  ErrorUnless(GetNamedPipeClientProcessId(h, &pid)));
        EXPECT_EQ(Text("GetNamedPipeServerProcessId", which), ERROR_INVALID_HANDLE,
                  ErrorUnless(GetNamedPipeServerProcessId(h, &pid)));
        EXPECT_EQ(Text("FlushFileBuffers", which), ERROR_INVALID_HANDLE, ErrorUnless(FlushFileBuffers(h)));
        EXPECT_EQ(Text("TransactNamedPipe", which), ERROR_INVALID_HANDLE,
                  ErrorUnless(TransactNamedPipe(h, buffer, 1, buffer, 4, &value, nullptr)));
    }
    return "";
}

// A client end whose server disconnected is no pipe to ask; the server end still is.
CaseResult InfoAfterDisconnect() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    // Both handles stay open; the disconnect cuts the link between them, and the checks below show
    // that it treats the two ends differently.
    EXPECT_EQ("DisconnectNamedPipe", 0, ErrorUnless(DisconnectNamedPipe(pair.server.Get())));
    DWORD value = 0;
    // The error is not the ERROR_INVALID_HANDLE that InfoOfNoPipe expects: the handle still names
    // a pipe end, but one without a connection.
    EXPECT_EQ("GetNamedPipeInfo on the disconnected client end", ERROR_PIPE_NOT_CONNECTED,
              ErrorUnless(GetNamedPipeInfo(pair.client.Get(), &value, nullptr, nullptr, nullptr)));
    EXPECT_EQ("GetNamedPipeHandleStateW on the disconnected client end", ERROR_PIPE_NOT_CONNECTED,
              ErrorUnless(GetNamedPipeHandleStateW(pair.client.Get(), &value, nullptr, nullptr, nullptr, nullptr, 0)));
    // The server end answers as it did before the disconnect. The 10 is the limit given to
    // ConnectPair above.
    RETURN_IF_FAILED(CheckInfo("disconnected server end", pair.server.Get(), PIPE_SERVER_END | PIPE_TYPE_MESSAGE,
                               256, 256, 10));
    return "";
}

// A client end whose server has closed still answers: the name has no
// instance left, and the server's id stays known.
CaseResult InfoAfterServerCloses() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    // A close, not a disconnect: InfoAfterDisconnect expects the same two queries on the client
    // end to fail, while here they succeed.
    pair.server.Close();
    RETURN_IF_FAILED(CheckInfo("client end of a closed server", pair.client.Get(), PIPE_CLIENT_END | PIPE_TYPE_MESSAGE,
                               256, 256, 10));
    DWORD mode = 77;
    // Starts at 77 because the expected count is 0; a call that left the variable alone must not
    // pass.
    DWORD instances = 77;
    EXPECT_EQ("GetNamedPipeHandleStateW on the client end of a closed server", 0,
              ErrorUnless(GetNamedPipeHandleStateW(pair.client.Get(), &mode, &instances, nullptr, nullptr, nullptr, 0)));
    EXPECT_EQ("the instances of a name whose only instance closed", 0, instances);
    ULONG pid = 0;
    EXPECT_EQ("GetNamedPipeServerProcessId on the client end of a closed server", 0,
              ErrorUnless(GetNamedPipeServerProcessId(pair.client.Get(), &pid)));
    // Both ends were made by this process, so the server's id is our own, even though its handle
    // is gone.
    EXPECT_EQ("the closed server's id", GetCurrentProcessId(), pid);
    return "";
}

// Starts at 77 for the same reason as Info: the byte read mode is 0, so a zeroed field would hide
// a call that wrote nothing.
struct State {
    DWORD mode = 77;
    DWORD instances = 77;
};

// The mode is that of the one handle asked about, while the instance count belongs to the pipe's
// name and is the same from whichever end it is asked. PIPE_WAIT and PIPE_READMODE_BYTE are both 0
// and PIPE_READMODE_MESSAGE is 2, so an end in byte read mode is expected to report 0.
std::string CheckState(const char* which, HANDLE pipe, DWORD mode, DWORD instances) {
    State got;
    EXPECT_EQ(Text("GetNamedPipeHandleStateW on the ", which), 0,
              ErrorUnless(GetNamedPipeHandleStateW(pipe, &got.mode, &got.instances, nullptr, nullptr, nullptr, 0)));
    EXPECT_EQ(Text("the ", which, "'s state"), mode, got.mode);
    EXPECT_EQ(Text("the ", which, "'s count of instances"), instances, got.instances);
    return "";
}

// The read mode of each end, and the count of the name's instances as it
// stands at each call, seen from both ends.
CaseResult HandleStateOfBothEnds() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreatePlain(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 4, 256, 256));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    // Has the message type but no read mode, so it reads as bytes. This shows that the read mode
    // is kept for each instance and not taken from the first one.
    OwnedHandle second(CreatePlain(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 4, 256, 256));
    EXPECT_TRUE(Text("CreateNamedPipeW of a second instance failed with ", GetLastError()), second.Valid());
    OwnedHandle client(OpenPlain(name, GENERIC_READ | GENERIC_WRITE));
    EXPECT_TRUE(Text("CreateFileW failed with ", GetLastError()), client.Valid());
    // The expected count is 2, the instances that exist now, and not the limit of 4 given at
    // creation.
    RETURN_IF_FAILED(CheckState("server end", server.Get(), PIPE_WAIT | PIPE_READMODE_MESSAGE, 2));
    RETURN_IF_FAILED(CheckState("second instance", second.Get(), PIPE_WAIT | PIPE_READMODE_BYTE, 2));
    RETURN_IF_FAILED(CheckState("client end", client.Get(), PIPE_WAIT | PIPE_READMODE_BYTE, 2));
    // Changes the client's handle only. The server end was in message read mode from the start, so
    // after this both ends should report the same mode.
    DWORD mode = PIPE_READMODE_MESSAGE;
    EXPECT_EQ("SetNamedPipeHandleState(PIPE_READMODE_MESSAGE)", 0,
              ErrorUnless(SetNamedPipeHandleState(client.Get(), &mode, nullptr, nullptr)));
    // Closing one of the two instances must bring the count from 2 to 1 in the very next query, on
    // the client end and on the remaining server end alike.
    second.Close();
    RETURN_IF_FAILED(CheckState("client end after a server instance closed", client.Get(),
                                PIPE_WAIT | PIPE_READMODE_MESSAGE, 1));
    RETURN_IF_FAILED(CheckState("server end after the other instance closed", server.Get(),
                                PIPE_WAIT | PIPE_READMODE_MESSAGE, 1));
    // Both ends are on one machine: nothing is collected, and both say so.
    for (HANDLE end : {server.Get(), client.Get()}) {
        DWORD count = 77;
        DWORD timeout = 77;
        // The mode and count pointers may be null when only the collection settings are wanted.
        EXPECT_EQ("GetNamedPipeHandleStateW asking for the collection settings", 0,
                  ErrorUnless(GetNamedPipeHandleStateW(end, nullptr, nullptr, &count, &timeout, nullptr, 0)));
        EXPECT_EQ("the collection count", 0, count);
        EXPECT_EQ("the collection time-out", 0, timeout);
    }
    return "";
}

// The server learns its client's user name, in both forms alike.
CaseResult HandleStateUserName() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    WCHAR wide[256] = {0};
    // The name is asked for on the server end, as it is the client's. The last argument counts
    // characters, not bytes: 256 for a buffer of 512 bytes.
    EXPECT_EQ("GetNamedPipeHandleStateW asking for the user name", 0,
              ErrorUnless(GetNamedPipeHandleStateW(pair.server.Get(), nullptr, nullptr, nullptr, nullptr, wide, 256)));
    char narrow[256] = {0};
    DWORD mode = 77;
    EXPECT_EQ("GetNamedPipeHandleStateA asking for the user name", 0,
              ErrorUnless(GetNamedPipeHandleStateA(pair.server.Get(), &mode, nullptr, nullptr, nullptr, narrow, 256)));
    EXPECT_EQ("GetNamedPipeHandleStateA's state", PIPE_WAIT | PIPE_READMODE_MESSAGE, mode);
    // The length comes from the ANSI form and is used for the wide one below; the loop that
    // compares both is what makes this sound.
    const size_t length = std::strlen(narrow);
    EXPECT_TRUE("the user name is empty", length > 0);
    // Runs up to and including the NUL, so a wide name that goes on after the ANSI one ends is
    // caught: for a name of 5 characters it compares places 0 to 5.
    for (size_t i = 0; i <= length; ++i) {
        // Without the cast a char above 127 could be negative and would not equal the WCHAR beside
        // it; byte 0xE9 has to compare as 233.
        EXPECT_EQ(Text("character ", i, " of the user name, wide against ANSI"), static_cast<unsigned char>(narrow[i]),
                  wide[i]);
    }
    // Exactly the room it needs, its NUL included, is enough.
    WCHAR fitting[256];
    // For a name of 5 characters this passes a size of 6. An implementation that wants one
    // character more than it needs would fail here.
    EXPECT_EQ("GetNamedPipeHandleStateW with a buffer that just fits the name", 0,
              ErrorUnless(GetNamedPipeHandleStateW(pair.server.Get(), nullptr, nullptr, nullptr, nullptr, fitting,
                                                   static_cast<DWORD>(length + 1))));
    // Compares only the part the call had to fill, in bytes, as fitting was not initialised and
    // holds nothing definite after the NUL.
    EXPECT_TRUE("the name in a buffer that just fits differs",
                std::memcmp(fitting, wide, (length + 1) * sizeof(WCHAR)) == 0);
    return "";
}

// Both ends name the process at each end; here one process holds both. A
// server end keeps its client's id after the disconnect.
CaseResult ProcessIdsOfBothEnds() {
    PipePair pair;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 10, pair));
    const DWORD self = GetCurrentProcessId();
    // One row for each query on each end. The pointer type must carry WINAPI, because the calling
    // convention is part of the function's type on 32-bit Windows.
    struct Ask {
        const char* what;
        BOOL(WINAPI* call)(HANDLE, PULONG);
        HANDLE end;
    };
    for (const Ask& ask : {Ask{"GetNamedPipeClientProcessId on the server end", GetNamedPipeClientProcessId,
                               pair.server.Get()},
                           Ask{"GetNamedPipeServerProcessId on the server end", GetNamedPipeServerProcessId,
                               pair.server.Get()},
                           Ask{"GetNamedPipeClientProcessId on the client end", GetNamedPipeClientProcessId,
                               pair.client.Get()},
                           Ask{"GetNamedPipeServerProcessId on the client end", GetNamedPipeServerProcessId,
                               pair.client.Get()}}) {
        // Reset for each row, so that an id left over from the row before cannot make a call that
        // wrote nothing pass.
        ULONG pid = 0;
        EXPECT_EQ(ask.what, 0, ErrorUnless(ask.call(ask.end, &pid)));
        EXPECT_EQ(Text(ask.what, ": the id"), self, pid);
    }
    EXPECT_EQ("DisconnectNamedPipe", 0, ErrorUnless(DisconnectNamedPipe(pair.server.Get())));
    ULONG pid = 0;
    EXPECT_EQ("GetNamedPipeClientProcessId after the disconnect", 0,
              ErrorUnless(GetNamedPipeClientProcessId(pair.server.Get(), &pid)));
    // Nobody is connected any more, so the id must have been kept by the server end itself.
    EXPECT_EQ("the last client's id after the disconnect", self, pid);
    return "";
}

// The ANSI forms name the same pipes and make the same objects as the wide ones.
CaseResult AnsiForms() {
    const std::wstring wideName = UniquePipeName();
    // Copies each wide character into one char, which keeps the name intact only while its
    // characters are ASCII.
    const std::string name(wideName.begin(), wideName.end());  // ASCII only
    OwnedHandle server(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 2, 256, 256, 0, nullptr));
    EXPECT_TRUE(Text("CreateNamedPipeA failed with ", GetLastError()), server.Valid());
    // Takes the one instance that exists so far. This has to come before the second instance is
    // made: it leaves that one as the only free instance for ansiClient.
    OwnedHandle wideClient(OpenPlain(wideName, GENERIC_READ | GENERIC_WRITE));
    EXPECT_TRUE(Text("CreateFileW of the pipe CreateNamedPipeA made failed with ", GetLastError()), wideClient.Valid());
    // Joins the name made by the ANSI call, so its type and its limit of 2 match those given
    // there. With the first instance taken, the next client can only land on this one, and the
    // transfer below relies on that pairing.
    OwnedHandle second(CreateNamedPipeW(wideName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 2, 256, 256, 0, nullptr));
    EXPECT_TRUE(Text("CreateNamedPipeW of a second instance failed with ", GetLastError()), second.Valid());
    std::string upper = name;
    // Pipe names ignore case, so the changed name must still find the pipe. The name has to
    // contain "pipe" in lower case: if find came back empty-handed, replace would throw.
    upper.replace(upper.find("pipe"), 4, "PIPE");
    OwnedHandle ansiClient(CreateFileA(upper.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED, nullptr));
    EXPECT_TRUE(Text("CreateFileA failed with ", GetLastError()), ansiClient.Valid());
    DWORD mode = PIPE_READMODE_MESSAGE;
    EXPECT_EQ("SetNamedPipeHandleState on CreateFileA's end", 0,
              ErrorUnless(SetNamedPipeHandleState(ansiClient.Get(), &mode, nullptr, nullptr)));
    RETURN_IF_FAILED(SendOne(ansiClient.Get(), second.Get(), WireText("through the ANSI forms")));
    // The suffix turns the unique name into one that this case has created no pipe for, so the
    // open must fail with the code for a missing file.
    EXPECT_EQ("CreateFileA of a name nobody serves", ERROR_FILE_NOT_FOUND,
              ErrorUnless(CreateFileA((name + "-none").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) !=
                          INVALID_HANDLE_VALUE));

    // The FALSE asks for auto-reset and the TRUE for a signalled start. The two checks below
    // depend on their order: the first wait uses up the signal, and the second must then find
    // none.
    OwnedHandle event(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    EXPECT_TRUE(Text("CreateEventA failed with ", GetLastError()), event.Valid());
    EXPECT_TRUE("CreateEventA's event is not signalled at first", IsSignalled(event.Get()));
    EXPECT_TRUE("CreateEventA's auto-reset event stays signalled after a wait", !IsSignalled(event.Get()));
    return "";
}

}  // namespace

// Pairs each name with a function that makes its own pipes or events, so no case depends on
// another having run before it. The functions take no arguments and go in directly, without a
// lambda.
std::vector<Case> PipeInfoCases() {
    return {
        {"info.both_ends_sizes_type_instances", InfoOfBothEnds},
        {"info.unlimited_instances", InfoOfUnlimitedPipe},
        {"info.each_call_on_no_pipe", InfoOfNoPipe},
        {"info.disconnected_client_end", InfoAfterDisconnect},
        {"info.client_end_of_closed_server", InfoAfterServerCloses},
        {"state.read_modes_and_live_instance_counts", HandleStateOfBothEnds},
        {"state.user_name_wide_and_ansi", HandleStateUserName},
        {"ids.client_and_server_on_both_ends", ProcessIdsOfBothEnds},
        {"ansi.create_open_and_event", AnsiForms},
    };
}

}  // namespace conformance
