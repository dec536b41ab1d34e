// I/O completion port cases: creating a port and associating pipe ends with
// it, posted and I/O completion packets with their keys, results and
// time-outs, the event's low bit and FILE_SKIP_COMPLETION_PORT_ON_SUCCESS,
// the order in which waiting threads are released, the concurrency value,
// and closing a port under its waiters.
#include "conformance.h"
#include "pipe_support.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace conformance {
namespace {

// MakePortPair associates the server end under this key, and ExpectPacket assumes it when no key
// is passed. It is not 0, so it also differs from the key in a Packet that no call has filled.
const ULONG_PTR kKey = 0x5EED;

// What one GetQueuedCompletionStatus returned.
struct Packet {
    // FALSE covers two outcomes that only `overlapped` tells apart: with a non-null OVERLAPPED, a
    // packet of a failed operation was removed; with a null one, no packet was removed and `error`
    // belongs to the wait itself.
    BOOL ok = FALSE;
    DWORD error = 0;  // the last error when ok is FALSE
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
};

// The default time-out turns a packet that never comes into a failed expectation instead of a
// hang. The fields start out null and zero, so whatever the call leaves unwritten reads as "no
// packet".
Packet Dequeue(HANDLE port, DWORD ms = kTimeoutMs) {
    Packet p;
    p.ok = GetQueuedCompletionStatus(port, &p.bytes, &p.key, &p.overlapped, ms);
    // The last error is read straight after the call, before anything else can change it, and is
    // replaced by 0 on success, when its value means nothing.
    p.error = p.ok ? 0 : GetLastError();
    return p;
}

// INVALID_HANDLE_VALUE with no existing port makes a port with no file attached; a concurrency of
// 0 lets as many threads run as there are processors. Failure shows only in the returned handle,
// so a caller has to test Valid() itself.
OwnedHandle NewPort(DWORD concurrency = 0) {
    return OwnedHandle(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, concurrency));
}

// The packet expected for `what`, an operation on `ov`.
std::string ExpectPacket(const char* what, const Packet& p, const OVERLAPPED* ov, DWORD error, DWORD bytes,
                         ULONG_PTR key = kKey) {
    // This comes first so that a time-out is reported as a missing packet and not as a wrong
    // result. It also means that a packet posted with a null OVERLAPPED cannot be checked here;
    // PostedPacketsInOrder examines that one by hand.
    EXPECT_TRUE(Text("no packet came for ", what, ": GetQueuedCompletionStatus failed with ", p.error,
                     " and no OVERLAPPED"),
                p.overlapped != nullptr);
    EXPECT_TRUE(Text("the packet's OVERLAPPED is not that of ", what), p.overlapped == ov);
    // An `error` of 0 stands for a TRUE return. ERROR_MORE_DATA, for instance, demands that the
    // call returned FALSE with that code although it did remove a packet.
    EXPECT_EQ(Text("the result in the packet of ", what, " (0: GetQueuedCompletionStatus returned TRUE)"), error,
              p.ok ? 0 : p.error);
    EXPECT_EQ(Text("the byte count in the packet of ", what), bytes, p.bytes);
    EXPECT_EQ(Text("the key in the packet of ", what), key, p.key);
    return "";
}

// With `ms` at 0 this only polls; a longer time gives a late packet the chance to show up. A
// packet that does come is removed from the port and named by its key and byte count in the
// failure.
std::string ExpectNoPacket(HANDLE port, DWORD ms) {
    const Packet p = Dequeue(port, ms);
    // Both halves are needed: a failed operation's packet has ok FALSE but an OVERLAPPED, and a
    // packet posted without an OVERLAPPED has a null one but ok TRUE.
    EXPECT_TRUE(Text("a packet came that should not (key ", p.key, ", ", p.bytes, " bytes)"),
                p.overlapped == nullptr && !p.ok);
    // A bad port handle would also give no packet, so the error has to be the time-out and not,
    // say, ERROR_INVALID_HANDLE.
    EXPECT_EQ("GetQueuedCompletionStatus on an empty port", WAIT_TIMEOUT, p.error);
    return "";
}

// A connected pair whose server end is associated with a new port under kKey.
struct PortPair {
    PipePair pipe;
    OwnedHandle port;
};

// Passing a file and no existing port creates the port and associates the file in one call. Only
// the server end is associated, so what the client end does puts no packets of its own on the
// port.
std::string MakePortPair(PortPair& pair, DWORD concurrency = 0) {
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, pair.pipe));
    pair.port = OwnedHandle(CreateIoCompletionPort(pair.pipe.server.Get(), nullptr, kKey, concurrency));
    EXPECT_TRUE(Text("CreateIoCompletionPort with a pipe end and no port failed with ", GetLastError()),
                pair.port.Valid());
    return "";
}

// A write from the client that the server's reads will find, completed
// before this returns.
std::string ClientSends(PortPair& pair, const Bytes& message) {
    // The wait happens in here, before the caller can start another read, so with no read pending
    // the message has to fit the pipe's quota or the write would not complete.
    AsyncIo write;
    DWORD error = 0;
    DWORD bytes = 0;
    RETURN_IF_FAILED(write.Outcome(write.StartWrite(pair.pipe.client.Get(), message), error, bytes));
    EXPECT_EQ("the client's write", 0, error);
    return "";
}

// Every way of calling CreateIoCompletionPort: a new port, a new port with a
// handle, a handle added to a port, and the refusals.
CaseResult CreateAndAssociate() {
    OwnedHandle port = NewPort();
    EXPECT_TRUE(Text("CreateIoCompletionPort for a new port failed with ", GetLastError()), port.Valid());
    PipePair a;
    PipePair b;
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, a));
    RETURN_IF_FAILED(ConnectPair(UniquePipeName(), 1, b));
    // Here a null existing port asks for a new one, so `own` must differ from `port`. It also
    // leaves a.server with a port, which the refusals below rely on.
    OwnedHandle own(CreateIoCompletionPort(a.server.Get(), nullptr, 1, 0));
    EXPECT_TRUE(Text("a new port with a pipe end failed with ", GetLastError()), own.Valid());
    EXPECT_TRUE("a new port with a pipe end has the handle of the existing one", own.Get() != port.Get());
    SetLastError(0);
    // Adding a file to an existing port gives back that port's own handle and not a second one, so
    // the result must not be put in another OwnedHandle, or it would be closed twice.
    EXPECT_TRUE(Text("adding a pipe end to a port returned another handle (error ", GetLastError(), ")"),
                CreateIoCompletionPort(b.server.Get(), port.Get(), 2, 0) == port.Get());
    // The two ends of one pipe are separate files and may each have their own key. After this,
    // a.client is the only end without a port.
    EXPECT_TRUE(Text("adding the client end to a port failed with ", GetLastError()),
                CreateIoCompletionPort(b.client.Get(), port.Get(), 3, 0) == port.Get());
    OwnedHandle event = NewEvent(true, false);
    OwnedHandle closedPort = NewPort();
    // The bare value is kept for use after the close. Windows reuses handle values, so nothing may
    // open a handle between the close and the loop below, or the value could name a live object.
    const HANDLE closedValue = closedPort.Get();
    closedPort.Close();
    struct Refused {
        const char* what;
        HANDLE file;
        HANDLE existing;
        DWORD error;
    };
    // Each row is meant to be refused for one reason only. The rows about a bad port therefore use
    // a.client, which has no port yet; with an associated end, ERROR_INVALID_PARAMETER could come
    // from the earlier association instead.
    const Refused refusals[] = {
        {"no file but an existing port", INVALID_HANDLE_VALUE, port.Get(), ERROR_INVALID_PARAMETER},
        {"a pipe end that has a port already, to the same port", b.server.Get(), port.Get(), ERROR_INVALID_PARAMETER},
        {"a pipe end that has a port already, to a new port", a.server.Get(), nullptr, ERROR_INVALID_PARAMETER},
        {"an event as the existing port", a.client.Get(), event.Get(), ERROR_INVALID_HANDLE},
        {"an event as the file", event.Get(), port.Get(), ERROR_INVALID_HANDLE},
        {"a port as the file", port.Get(), port.Get(), ERROR_INVALID_HANDLE},
        {"a closed port", a.client.Get(), closedValue, ERROR_INVALID_HANDLE},
        {"a closed file", closedValue, port.Get(), ERROR_INVALID_HANDLE},
        {"a null file", nullptr, port.Get(), ERROR_INVALID_HANDLE},
    };
    for (const Refused& r : refusals) {
        // Neighbouring rows expect the same code, so without this reset a call that failed without
        // setting an error would pass on the code left by the row before.
        SetLastError(0);
        const HANDLE result = CreateIoCompletionPort(r.file, r.existing, 9, 0);
        EXPECT_TRUE(Text("CreateIoCompletionPort with ", r.what, " succeeded"), result == nullptr);
        EXPECT_EQ(Text("CreateIoCompletionPort's error with ", r.what), r.error, GetLastError());
    }
    return "";
}

// Posted packets come out in the order posted, exactly as posted (a null
// OVERLAPPED included), and an empty port times out.
CaseResult PostedPacketsInOrder() {
    OwnedHandle port = NewPort();
    EXPECT_TRUE(Text("CreateIoCompletionPort failed with ", GetLastError()), port.Valid());
    // No I/O uses these records. A posted packet carries the pointer through unchanged, so their
    // addresses serve to tell the packets apart.
    OVERLAPPED records[3] = {};
    for (DWORD i = 0; i < 3; ++i) {
        // Byte count and key differ from each other and from packet to packet, so a mix-up shows:
        // the packet for i = 1 carries 101 bytes and key 11.
        EXPECT_TRUE(Text("PostQueuedCompletionStatus failed with ", GetLastError()),
                    PostQueuedCompletionStatus(port.Get(), 100 + i, 10 + i, &records[i]));
    }
    EXPECT_TRUE(Text("PostQueuedCompletionStatus without an OVERLAPPED failed with ", GetLastError()),
                PostQueuedCompletionStatus(port.Get(), 7, 77, nullptr));
    for (DWORD i = 0; i < 3; ++i) {
        RETURN_IF_FAILED(ExpectPacket("a posted packet", Dequeue(port.Get()), &records[i], 0, 100 + i, 10 + i));
    }
    // With a null OVERLAPPED, only the TRUE return tells this packet from an empty port, so `ok`
    // is tested first.
    const Packet bare = Dequeue(port.Get());
    EXPECT_TRUE(Text("the packet posted without an OVERLAPPED: GetQueuedCompletionStatus failed with ", bare.error),
                bare.ok);
    EXPECT_TRUE("the packet posted without an OVERLAPPED came with one", bare.overlapped == nullptr);
    EXPECT_EQ("its byte count", 7, bare.bytes);
    EXPECT_EQ("its key", 77, bare.key);
    RETURN_IF_FAILED(ExpectNoPacket(port.Get(), 0));
    // The steady clock is not moved by changes to the system time. Only a lower bound is checked,
    // since a busy machine may resume the thread much later than 100 ms.
    const auto start = std::chrono::steady_clock::now();
    RETURN_IF_FAILED(ExpectNoPacket(port.Get(), 100));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Windows' timer may end a wait up to a tick early.
    EXPECT_TRUE(Text("a 100 ms wait on an empty port returned after ", waited, " ms"), waited >= 80);
    return "";
}

// A pending read's completion, a write that completed at once, and a read
// that found its message at hand all go to the port with the end's key, and
// still signal their events.
CaseResult IoCompletionsCarryKey() {
    PortPair pair;
    RETURN_IF_FAILED(MakePortPair(pair));
    const Bytes request = WireText("to the port");
    AsyncIo read;
    EXPECT_EQ("a read with nothing sent", ERROR_IO_PENDING, read.StartRead(pair.pipe.server.Get(), 2048));
    // Starting a read that pends must queue nothing; the packet belongs to the completion, which
    // the client's message brings about next.
    RETURN_IF_FAILED(ExpectNoPacket(pair.port.Get(), 50));
    RETURN_IF_FAILED(ClientSends(pair, request));
    RETURN_IF_FAILED(ExpectPacket("the pending read",
                                  Dequeue(pair.port.Get()), read.Overlapped(), 0, static_cast<DWORD>(request.size())));
    // The event is a signal separate from the packet, so it is given time here. The write further
    // down has completed within its call, and its event is tested without a time-out.
    EXPECT_TRUE("the pending read's event was not signalled", IsSignalled(read.Event(), kTimeoutMs));
    EXPECT_TRUE("the pending read got other bytes", read.Received(static_cast<DWORD>(request.size())) == request);

    const Bytes reply = WireText("reply");
    AsyncIo write;
    // A result of 0 means that the call itself succeeded, yet a packet is still queued. Code that
    // handled the completion at once and again on the packet would handle it twice.
    EXPECT_EQ("a short write to an idle pipe", 0, write.StartWrite(pair.pipe.server.Get(), reply));
    RETURN_IF_FAILED(ExpectPacket("the write done within the call", Dequeue(pair.port.Get()), write.Overlapped(),
                                  0, static_cast<DWORD>(reply.size())));
    EXPECT_TRUE("the write's event was not signalled", IsSignalled(write.Event()));
    // The client end is not associated: its I/O goes nowhere but its events.
    AsyncIo clientRead;
    DWORD error = 0;
    DWORD bytes = 0;
    // This also empties the pipe towards the client. Were the reply left unread, bigRead would
    // receive it in place of the long message, and the long write would go on pending.
    RETURN_IF_FAILED(clientRead.Outcome(clientRead.StartRead(pair.pipe.client.Get(), 2048), error, bytes));
    EXPECT_EQ("the client's read of the reply", 0, error);
    RETURN_IF_FAILED(ExpectNoPacket(pair.port.Get(), 50));

    RETURN_IF_FAILED(ClientSends(pair, request));
    // The read must find its message already there to complete within the call; without this wait
    // it might return ERROR_IO_PENDING and test the other path.
    RETURN_IF_FAILED(WaitForData(pair.pipe.server.Get()));
    AsyncIo atHand;
    EXPECT_EQ("a read whose message is at hand", 0, atHand.StartRead(pair.pipe.server.Get(), 2048));
    RETURN_IF_FAILED(ExpectPacket("the read of a message at hand", Dequeue(pair.port.Get()), atHand.Overlapped(),
                                  0, static_cast<DWORD>(request.size())));
    // One operation gives one packet, even when the call had already reported the result.
    RETURN_IF_FAILED(ExpectNoPacket(pair.port.Get(), 0));

    // A write beyond the client's quota completes, to the port, once the client has read it.
    const Bytes big = Pattern(1000, 7);
    AsyncIo pendingWrite;
    EXPECT_EQ("a write beyond the client's quota", ERROR_IO_PENDING,
              pendingWrite.StartWrite(pair.pipe.server.Get(), big));
    // The 1000 bytes do not fit, so the write stays pending and the port stays empty until the
    // client's read below makes room. Then the packet reports all 1000 bytes.
    RETURN_IF_FAILED(ExpectNoPacket(pair.port.Get(), 50));
    AsyncIo bigRead(2048);
    RETURN_IF_FAILED(bigRead.Outcome(bigRead.StartRead(pair.pipe.client.Get(), 2048), error, bytes));
    EXPECT_EQ("the client's read of the long message", 0, error);
    RETURN_IF_FAILED(ExpectPacket("the write beyond the quota", Dequeue(pair.port.Get()),
                                  pendingWrite.Overlapped(), 0, 1000));
    return "";
}

// A failed operation's packet: GetQueuedCompletionStatus returns FALSE with
// the operation's error, and still its OVERLAPPED, key and byte count. A
// message longer than the buffer ends in ERROR_MORE_DATA the same way, also
// when it was at hand; a failure within the call queues nothing.
CaseResult FailedIoPackets() {
    PortPair pair;
    RETURN_IF_FAILED(MakePortPair(pair));
    RETURN_IF_FAILED(ClientSends(pair, WireText("longer than eight bytes")));
    RETURN_IF_FAILED(WaitForData(pair.pipe.server.Get()));
    AsyncIo small(8);
    // ERROR_MORE_DATA from the call looks like a failure, but the read did complete with 8 bytes,
    // so a packet follows. A read that truly fails within the call, as the last one in this case
    // does, brings none.
    EXPECT_EQ("a read of 8 bytes of a longer message at hand", ERROR_MORE_DATA,
              small.StartRead(pair.pipe.server.Get(), 8));
    RETURN_IF_FAILED(ExpectPacket("the 8-byte read", Dequeue(pair.port.Get()), small.Overlapped(), ERROR_MORE_DATA, 8));
    AsyncIo rest;
    DWORD error = 0;
    DWORD bytes = 0;
    // The remainder has to be read off, or the next read would find it at hand instead of pending.
    // The packet's count is compared with the one that Outcome reports for the same read.
    RETURN_IF_FAILED(rest.Outcome(rest.StartRead(pair.pipe.server.Get(), 2048), error, bytes));
    RETURN_IF_FAILED(ExpectPacket("the read of the rest", Dequeue(pair.port.Get()), rest.Overlapped(), 0, bytes));

    AsyncIo cancelled;
    EXPECT_EQ("a read with nothing sent", ERROR_IO_PENDING, cancelled.StartRead(pair.pipe.server.Get(), 2048));
    // CancelIo reaches only operations that the calling thread itself issued on this handle, as
    // this read was. The cancelled read still yields its packet, with 0 bytes, and its OVERLAPPED
    // must last until then.
    EXPECT_TRUE(Text("CancelIo failed with ", GetLastError()), CancelIo(pair.pipe.server.Get()));
    RETURN_IF_FAILED(ExpectPacket("the cancelled read",
                                  Dequeue(pair.port.Get()), cancelled.Overlapped(), ERROR_OPERATION_ABORTED, 0));

    AsyncIo broken;
    EXPECT_EQ("a read with nothing sent", ERROR_IO_PENDING, broken.StartRead(pair.pipe.server.Get(), 2048));
    // Closing the other end completes the pending read with an error, and that completion goes
    // through the port like a successful one.
    pair.pipe.client.Close();
    RETURN_IF_FAILED(ExpectPacket("the read that the close broke",
                                  Dequeue(pair.port.Get()), broken.Overlapped(), ERROR_BROKEN_PIPE, 0));
    AsyncIo afterwards;
    // The pipe is already broken, so this read never becomes pending. No packet will come, and the
    // caller has to deal with the failure from the return value alone.
    EXPECT_EQ("a read after the client went", ERROR_BROKEN_PIPE, afterwards.StartRead(pair.pipe.server.Get(), 2048));
    RETURN_IF_FAILED(ExpectNoPacket(pair.port.Get(), 50));
    return "";
}

// An OVERLAPPED whose event has its low bit set completes through the event
// only; FILE_SKIP_COMPLETION_PORT_ON_SUCCESS keeps a success within the call
// off the port, but not a pending operation's completion.
CaseResult PortSkips() {
    PortPair pair;
    RETURN_IF_FAILED(MakePortPair(pair));
    OwnedHandle event = NewEvent(true, false);
    OVERLAPPED ov = {};
    // The low bits of a handle value are not part of its identity, so the system still signals the
    // same event; bit 0 set only asks that no packet be queued for this operation.
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event.Get()) | 1);
    char buffer[64];
    DWORD ignored = 0;
    EXPECT_EQ("a read with an event whose low bit is set", ERROR_IO_PENDING,
              ErrorUnless(ReadFile(pair.pipe.server.Get(), buffer, sizeof buffer, &ignored, &ov)));
    RETURN_IF_FAILED(ClientSends(pair, WireText("not for the port")));
    EXPECT_TRUE("the event behind the low bit was not signalled", IsSignalled(event.Get(), kTimeoutMs));
    DWORD bytes = 0;
    // GetOverlappedResult is given the record with the marked handle still in it and must accept
    // that too, since a program using the low bit has no packet from which to learn the byte
    // count.
    EXPECT_TRUE(Text("GetOverlappedResult with that event failed with ", GetLastError()),
                GetOverlappedResult(pair.pipe.server.Get(), &ov, &bytes, TRUE));
    EXPECT_EQ("the read's byte count", WireText("not for the port").size(), bytes);
    RETURN_IF_FAILED(ExpectNoPacket(pair.port.Get(), 100));

    // The mode belongs to the server handle and cannot be taken off again, so everything this case
    // does with that end from here on runs under it.
    EXPECT_TRUE(Text("SetFileCompletionNotificationModes failed with ", GetLastError()),
                SetFileCompletionNotificationModes(pair.pipe.server.Get(), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
    const Bytes reply = WireText("reply");
    AsyncIo write;
    // The same write in IoCompletionsCarryKey queues a packet. Under this mode the call's success
    // is the only notice apart from the event, so a caller must finish the operation right there.
    EXPECT_EQ("a short write to an idle pipe", 0, write.StartWrite(pair.pipe.server.Get(), reply));
    EXPECT_TRUE("the write's event was not signalled", IsSignalled(write.Event()));
    RETURN_IF_FAILED(ExpectNoPacket(pair.port.Get(), 50));
    // A message longer than the read, at hand: the call reports it, and the port gets nothing either.
    RETURN_IF_FAILED(ClientSends(pair, WireText("longer than eight bytes")));
    RETURN_IF_FAILED(WaitForData(pair.pipe.server.Get()));
    AsyncIo small(8);
    // FailedIoPackets gets a packet for this very read. Here ERROR_MORE_DATA counts as completed
    // within the call, so a caller must not wait on the port after it.
    EXPECT_EQ("a read of 8 bytes of a longer message at hand", ERROR_MORE_DATA,
              small.StartRead(pair.pipe.server.Get(), 8));
    EXPECT_TRUE("the short read's event was not signalled", IsSignalled(small.Event()));
    AsyncIo rest;
    // This read empties the pipe so that the next one pends; it is itself a success within the
    // call, and the check after it covers both reads.
    EXPECT_EQ("a read of the rest at hand", 0, rest.StartRead(pair.pipe.server.Get(), 2048));
    RETURN_IF_FAILED(ExpectNoPacket(pair.port.Get(), 50));
    AsyncIo read;
    // Once a call has returned ERROR_IO_PENDING the mode no longer matters and the packet comes as
    // usual. The return value thus decides whether to wait on the port.
    EXPECT_EQ("a read with nothing sent", ERROR_IO_PENDING, read.StartRead(pair.pipe.server.Get(), 2048));
    RETURN_IF_FAILED(ClientSends(pair, WireText("pending")));
    RETURN_IF_FAILED(ExpectPacket("the pending read",
                                  Dequeue(pair.port.Get()), read.Overlapped(), 0, WireText("pending").size()));

    struct Refused {
        HANDLE handle;
        UCHAR flags;
        DWORD error;
    };
    // The flag is a valid one in each row, so the refusal can only be due to the handle, which is
    // a port, an event or null and not a file.
    const Refused refusals[] = {
        {pair.port.Get(), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS, ERROR_INVALID_HANDLE},
        {event.Get(), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS, ERROR_INVALID_HANDLE},
        {nullptr, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS, ERROR_INVALID_HANDLE},
    };
    for (const Refused& r : refusals) {
        SetLastError(0);
        EXPECT_TRUE(Text("SetFileCompletionNotificationModes(", r.handle, ", ", int(r.flags), ") succeeded"),
                    !SetFileCompletionNotificationModes(r.handle, r.flags));
        EXPECT_EQ(Text("SetFileCompletionNotificationModes(", r.handle, ", ", int(r.flags), ")'s error"), r.error,
                  GetLastError());
    }
    // This is a different flag, set on the client end, which has no port: the call needs no
    // association. Only its acceptance is checked, not its effect.
    EXPECT_TRUE(Text("FILE_SKIP_SET_EVENT_ON_HANDLE failed with ", GetLastError()),
                SetFileCompletionNotificationModes(pair.pipe.client.Get(), FILE_SKIP_SET_EVENT_ON_HANDLE));
    return "";
}

// A pending ConnectNamedPipe on an associated instance completes to the port
// when a client comes, and the association outlives a disconnect.
CaseResult ConnectCompletesToPort() {
    const std::wstring name = UniquePipeName();
    OwnedHandle server(CreateServerEnd(name, 1));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), server.Valid());
    OwnedHandle port(CreateIoCompletionPort(server.Get(), nullptr, kKey, 0));
    EXPECT_TRUE(Text("CreateIoCompletionPort failed with ", GetLastError()), port.Valid());
    // The second round uses the same instance without associating it again. Had the disconnect
    // dropped the association, its pending connect would bring no packet.
    for (int round = 0; round < 2; ++round) {
        AsyncIo connect;
        EXPECT_EQ("ConnectNamedPipe with no client", ERROR_IO_PENDING, connect.StartConnect(server.Get()));
        RETURN_IF_FAILED(ExpectNoPacket(port.Get(), 50));
        ClientOpen client = OpenClientEnd(name);
        EXPECT_TRUE(client.failure, client.handle.Valid());
        RETURN_IF_FAILED(ExpectPacket("the pending connect", Dequeue(port.Get()), connect.Overlapped(), 0, 0));
        // The instance must be disconnected before it can listen again; otherwise ConnectNamedPipe
        // in the next round would return at once instead of pending.
        EXPECT_TRUE(Text("DisconnectNamedPipe failed with ", GetLastError()), DisconnectNamedPipe(server.Get()));
    }
    // A client that came first: the call says so, and the port gets nothing.
    const std::wstring otherName = UniquePipeName();
    OwnedHandle other(CreateServerEnd(otherName, 1));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), other.Valid());
    // Keys need not be unique: this instance shares both port and key with the first, and a packet
    // would be told apart by its OVERLAPPED.
    EXPECT_TRUE(Text("CreateIoCompletionPort failed with ", GetLastError()),
                CreateIoCompletionPort(other.Get(), port.Get(), kKey, 0) == port.Get());
    ClientOpen first = OpenClientEnd(otherName);
    EXPECT_TRUE(first.failure, first.handle.Valid());
    AsyncIo connect;
    // The call returns FALSE although the pipe is connected. Since no packet follows, a server has
    // to carry on from this return value, or it would wait on the port for a client it already
    // has.
    EXPECT_EQ("ConnectNamedPipe after the client came", ERROR_PIPE_CONNECTED, connect.StartConnect(other.Get()));
    RETURN_IF_FAILED(ExpectNoPacket(port.Get(), 50));
    return "";
}

// Closing an associated file ends its pending operations through the port,
// so that a server learns there when an operation's memory is free: a read
// as on a broken pipe, a connect so too on Windows (Wine gives a code of
// its own, as cases_codes.cpp says).
CaseResult ClosingTheFileCompletesItsIo() {
    PortPair pair;
    RETURN_IF_FAILED(MakePortPair(pair));
    AsyncIo read;
    EXPECT_EQ("a read with nothing sent", ERROR_IO_PENDING, read.StartRead(pair.pipe.server.Get(), 2048));
    OwnedHandle listening(CreateServerEnd(UniquePipeName(), 1));
    EXPECT_TRUE(Text("CreateNamedPipeW failed with ", GetLastError()), listening.Valid());
    // The second file gets its own key, kKey + 1, so that the connect's packet can be told from
    // the read's by key as well as by OVERLAPPED.
    EXPECT_TRUE(Text("CreateIoCompletionPort failed with ", GetLastError()),
                CreateIoCompletionPort(listening.Get(), pair.port.Get(), kKey + 1, 0) == pair.port.Get());
    AsyncIo connect;
    EXPECT_EQ("ConnectNamedPipe with no client", ERROR_IO_PENDING, connect.StartConnect(listening.Get()));
    // The handle goes while its read is pending. The OVERLAPPED and buffer in `read` must stay
    // alive until the packet has been taken, because only then is the operation known to be over.
    pair.pipe.server.Close();
    RETURN_IF_FAILED(ExpectPacket("the read of the closed end", Dequeue(pair.port.Get()), read.Overlapped(),
                                  ERROR_BROKEN_PIPE, 0));
    listening.Close();
    // ExpectPacket accepts a single error, and two are allowed here, so the packet is taken and
    // its fields are checked one by one.
    const Packet p = Dequeue(pair.port.Get());
    EXPECT_TRUE("no packet came for the connect of the closed instance", p.overlapped == connect.Overlapped());
    EXPECT_EQ("the key in the connect's packet", kKey + 1, p.key);
    const DWORD kWineClosedConnect = 676;
    EXPECT_TRUE(Text("the connect's error after its handle closed: expected ", ERROR_BROKEN_PIPE, " or ",
                     kWineClosedConnect, ", got ", p.ok ? 0 : p.error),
                !p.ok && (p.error == ERROR_BROKEN_PIPE || p.error == kWineClosedConnect));
    return "";
}

// Closing the port's last handle ends a thread waiting on it with
// ERROR_ABANDONED_WAIT_0 (not at the end of its time-out), in an alertable
// wait too.
CaseResult CloseEndsWaiters() {
    struct Variant {
        const char* name;
        bool alertable;
    };
    const Variant variants[] = {
        {"GetQueuedCompletionStatus", false},
        {"an alertable GetQueuedCompletionStatusEx", true},
    };
    for (const Variant& v : variants) {
        OwnedHandle port = NewPort();
        EXPECT_TRUE(Text("CreateIoCompletionPort failed with ", GetLastError()), port.Valid());
        std::atomic<bool> entered{false};
        Packet seen;
        HelperThread waiter([&]() -> DWORD {
            entered = true;
            if (!v.alertable) {
                // The waiter's own limit makes a close that fails to wake it end in WAIT_TIMEOUT,
                // which the error check below rejects, instead of leaving the thread stuck.
                seen = Dequeue(port.Get(), 3000);
                return 0;
            }
            OVERLAPPED_ENTRY entry = {};
            ULONG removed = 0;
            // This function reports packets through the entry array, so its results are copied
            // into `seen` for both variants to share the checks. The main thread reads `seen` only
            // after Join, so it needs no lock.
            seen.ok = GetQueuedCompletionStatusEx(port.Get(), &entry, 1, &removed, 3000, TRUE);
            seen.error = seen.ok ? 0 : GetLastError();
            seen.overlapped = entry.lpOverlapped;
            return 0;
        });
        EXPECT_TRUE("CreateThread failed", waiter.Started());
        // The flag is set just before the wait begins, so it proves only that the thread is
        // running; hence the sleep. If the close came first, the waiter would find an invalid
        // handle and not an abandoned wait.
        WaitUntil([&] { return entered.load(); });
        Sleep(100);  // in the call by now
        port.Close();
        EXPECT_TRUE(Text("the thread waiting in ", v.name, " did not end"), waiter.Join());
        EXPECT_TRUE(Text("the thread waiting in ", v.name, " got a packet"), !seen.ok && seen.overlapped == nullptr);
        EXPECT_EQ(Text("the error of the thread waiting in ", v.name), ERROR_ABANDONED_WAIT_0, seen.error);
    }
    return "";
}

// A closed port's handle is invalid for every call.
CaseResult ClosedPortIsInvalid() {
    OwnedHandle port = NewPort();
    EXPECT_TRUE(Text("CreateIoCompletionPort failed with ", GetLastError()), port.Valid());
    // The post shows that the port worked, and its packet is still queued when the port closes.
    // The later dequeue must nevertheless fail and not return it.
    EXPECT_TRUE(Text("PostQueuedCompletionStatus failed with ", GetLastError()),
                PostQueuedCompletionStatus(port.Get(), 0, 0, nullptr));
    const HANDLE value = port.Get();
    port.Close();
    // The call starts after the close, so it gets ERROR_INVALID_HANDLE, unlike the calls in
    // CloseEndsWaiters that were already waiting and got ERROR_ABANDONED_WAIT_0. Nothing may open
    // a handle in between, or the value could be reused.
    const Packet after = Dequeue(value, 0);
    EXPECT_EQ("GetQueuedCompletionStatus on the closed port", ERROR_INVALID_HANDLE, after.error);
    SetLastError(0);
    EXPECT_TRUE("PostQueuedCompletionStatus to the closed port succeeded",
                !PostQueuedCompletionStatus(value, 0, 0, nullptr));
    EXPECT_EQ("PostQueuedCompletionStatus's error", ERROR_INVALID_HANDLE, GetLastError());
    return "";
}

// The thread that began to wait last is released first.
CaseResult WaitersReleasedLastInFirstOut() {
    const int n = 3;
    // A concurrency of n lets all the released threads run at once, so the limit cannot hold a
    // packet back and disturb the order under test.
    OwnedHandle port = NewPort(n);
    EXPECT_TRUE(Text("CreateIoCompletionPort failed with ", GetLastError()), port.Valid());
    std::atomic<int> got[n];
    std::atomic<int> entering{-1};
    std::vector<std::unique_ptr<HelperThread>> waiters;
    for (int i = 0; i < n; ++i) {
        // -1 means still waiting, -2 that the wait failed, and anything else is the key received.
        // The keys run from 0 to 2, so they never collide with the two markers.
        got[i] = -1;
        waiters.push_back(std::make_unique<HelperThread>([&, i]() -> DWORD {
            entering = i;
            // The first thread waits while the others start, 100 ms apart, and until the last
            // packet is posted, so its limit is longer than the usual one.
            const Packet p = Dequeue(port.Get(), 4 * kTimeoutMs);
            got[i] = p.ok ? static_cast<int>(p.key) : -2;
            return 0;
        }));
        EXPECT_TRUE("CreateThread failed", waiters.back()->Started());
        WaitUntil([&] { return entering.load() == i; });
        Sleep(100);  // in the call by now, before the next one starts
    }
    for (int k = 0; k < n; ++k) {
        EXPECT_TRUE(Text("PostQueuedCompletionStatus failed with ", GetLastError()),
                    PostQueuedCompletionStatus(port.Get(), 0, k, nullptr));
        // With three threads, packet 0 should go to thread 2, packet 1 to thread 1 and packet 2 to
        // thread 0.
        const int expected = n - 1 - k;
        // A thread whose wait failed holds -2 and is counted as well; the comparison of keys below
        // is what catches it.
        const auto released = [&] {
            int count = 0;
            for (int i = 0; i < n; ++i) {
                count += got[i].load() != -1 ? 1 : 0;
            }
            return count;
        };
        EXPECT_TRUE(Text("packet ", k, " released nobody"), WaitUntil([&] { return released() > k; }));
        Sleep(50);  // room for a wrong second release to show
        EXPECT_EQ(Text("threads released after packet ", k), k + 1, released());
        EXPECT_EQ(Text("the key that thread ", expected, " (of 0 to ", n - 1, " in the order they began to wait) got"),
                  k, got[expected].load());
    }
    return "";
}

// With a concurrency value of 1, a second packet waits while the thread that
// took the first runs; that thread takes it itself when it comes back. While
// the running thread is blocked in another wait, a waiting thread is
// released for it.
CaseResult ConcurrencyLimitsRunningThreads() {
    OwnedHandle port = NewPort(1);
    EXPECT_TRUE(Text("CreateIoCompletionPort failed with ", GetLastError()), port.Valid());
    // kQuit is 0, the same as the key in an unfilled Packet, which is why the loop looks at `ok`
    // as well when it picks the exit code.
    enum : ULONG_PTR { kQuit, kSpin, kWork, kBlock };
    OwnedHandle unblock = NewEvent(true, false);
    std::atomic<bool> spinning{false};
    std::atomic<bool> stopSpinning{false};
    std::atomic<int> workBy{-1};
    std::atomic<int> blockedBy{-1};
    // Both threads run this loop. It returns 0 only for a kQuit packet and the error for a failed
    // wait, so the exit codes checked at the end show that neither thread left through a time-out.
    auto body = [&](int self) -> DWORD {
        for (;;) {
            const Packet p = Dequeue(port.Get(), 4 * kTimeoutMs);
            if (!p.ok || p.key == kQuit) {
                return p.ok ? 0 : p.error;
            }
            if (p.key == kSpin) {
                spinning = true;
                // The thread must burn processor time here. If it slept or waited, the port would
                // no longer count it as running and would release the other thread.
                while (!stopSpinning.load()) {
                }
            } else if (p.key == kWork) {
                workBy = self;
            } else if (p.key == kBlock) {
                blockedBy = self;
                WaitForSingleObject(unblock.Get(), 2 * kTimeoutMs);
            }
        }
    };
    // The starts are spaced so that both threads are waiting before the first packet. Which one
    // takes it does not matter, since workBy and blockedBy record who did what.
    HelperThread first([&] { return body(0); });
    Sleep(100);
    HelperThread second([&] { return body(1); });
    EXPECT_TRUE("CreateThread failed", first.Started() && second.Started());
    Sleep(100);
    PostQueuedCompletionStatus(port.Get(), 0, kSpin, nullptr);
    EXPECT_TRUE("nobody took the first packet", WaitUntil([&] { return spinning.load(); }));
    PostQueuedCompletionStatus(port.Get(), 0, kWork, nullptr);
    Sleep(200);
    // The value is sampled while the first thread still spins, but judged only after stopSpinning
    // is set and the work is taken, so a wrong early release does not leave a thread spinning.
    const int early = workBy.load();
    stopSpinning = true;
    EXPECT_TRUE("nobody took the second packet", WaitUntil([&] { return workBy.load() != -1; }));
    EXPECT_EQ("the thread that took the second packet while the first one ran (-1: none)", -1, early);
    PostQueuedCompletionStatus(port.Get(), 0, kBlock, nullptr);
    EXPECT_TRUE("nobody took the blocking packet", WaitUntil([&] { return blockedBy.load() != -1; }));
    // The variable can be reset because the only kWork packet so far has been handled: the wait
    // above saw its result.
    workBy = -1;
    PostQueuedCompletionStatus(port.Get(), 0, kWork, nullptr);
    // This limit is a quarter of the blocked thread's own, so the packet must be taken while that
    // thread is still blocked and not after its wait has run out.
    const bool released = WaitUntil([&] { return workBy.load() != -1; }, kTimeoutMs / 2);
    // The blocked thread is let go before the result is judged, so a failed expectation does not
    // keep it waiting.
    SetEvent(unblock.Get());
    EXPECT_TRUE("no thread was released while the running one was blocked", released);
    // The threads are numbered 0 and 1, so 1 - blockedBy is the other one: if thread 1 blocked,
    // thread 0 must have done the work.
    EXPECT_EQ("the thread released while the other was blocked", 1 - blockedBy.load(), workBy.load());
    // A thread leaves its loop on the first kQuit it takes, so two threads need two packets.
    PostQueuedCompletionStatus(port.Get(), 0, kQuit, nullptr);
    PostQueuedCompletionStatus(port.Get(), 0, kQuit, nullptr);
    EXPECT_TRUE("the threads did not end", first.Join() && second.Join());
    EXPECT_EQ("the first thread's end", 0, first.ExitCode());
    EXPECT_EQ("the second thread's end", 0, second.ExitCode());
    return "";
}

// GetQueuedCompletionStatusEx takes up to as many packets as asked, in order,
// each with its key, OVERLAPPED, status and byte count.
CaseResult ExRemovesSeveral() {
    PortPair pair;
    RETURN_IF_FAILED(MakePortPair(pair));
    OVERLAPPED posted[4] = {};
    for (DWORD i = 0; i < 4; ++i) {
        // Packet i carries i bytes under key 20 + i; for i = 2 that is 2 bytes and key 22. The
        // cancelled read that follows puts a failed operation's packet behind these four.
        PostQueuedCompletionStatus(pair.port.Get(), i, 20 + i, &posted[i]);
    }
    AsyncIo cancelled;
    EXPECT_EQ("a read with nothing sent", ERROR_IO_PENDING, cancelled.StartRead(pair.pipe.server.Get(), 2048));
    CancelIo(pair.pipe.server.Get());
    // The read must have completed before the second call below, which expects two packets
    // together: the function returns with what is there and does not wait to fill the array.
    EXPECT_TRUE("the cancelled read's event was not signalled", IsSignalled(cancelled.Event(), kTimeoutMs));
    OVERLAPPED_ENTRY entries[3] = {};
    // 99 is more than the array holds, so a call that succeeded without writing the count would be
    // noticed.
    ULONG removed = 99;
    EXPECT_TRUE(Text("GetQueuedCompletionStatusEx failed with ", GetLastError()),
                GetQueuedCompletionStatusEx(pair.port.Get(), entries, 3, &removed, kTimeoutMs, FALSE));
    // Five packets are queued and three entries offered, so this call takes posted packets 0 to 2
    // and the next takes the remaining two: posted packet 3 and the cancelled read.
    EXPECT_EQ("entries removed by the first call", 3, removed);
    for (DWORD i = 0; i < 3; ++i) {
        EXPECT_TRUE(Text("entry ", i, " has another OVERLAPPED"), entries[i].lpOverlapped == &posted[i]);
        EXPECT_EQ(Text("entry ", i, "'s key"), 20 + i, entries[i].lpCompletionKey);
        EXPECT_EQ(Text("entry ", i, "'s byte count"), i, entries[i].dwNumberOfBytesTransferred);
        EXPECT_EQ(Text("entry ", i, "'s status"), 0, entries[i].Internal);
    }
    EXPECT_TRUE(Text("the second GetQueuedCompletionStatusEx failed with ", GetLastError()),
                GetQueuedCompletionStatusEx(pair.port.Get(), entries, 3, &removed, kTimeoutMs, FALSE));
    EXPECT_EQ("entries removed by the second call", 2, removed);
    EXPECT_TRUE("the second call's first entry", entries[0].lpOverlapped == &posted[3]);
    EXPECT_TRUE("the second call's last entry is not the cancelled read",
                entries[1].lpOverlapped == cancelled.Overlapped());
    EXPECT_EQ("the cancelled read's key", kKey, entries[1].lpCompletionKey);
    // The status is the OVERLAPPED's own (Internal), whatever form it takes.
    EXPECT_EQ("the cancelled read's status", cancelled.Overlapped()->Internal, entries[1].Internal);
    // The call returned TRUE although this operation failed. Unlike GetQueuedCompletionStatus, it
    // leaves each operation's result to the entry's status, so a caller has to look at Internal
    // for every entry.
    EXPECT_TRUE("the cancelled read's status says success", entries[1].Internal != 0);
    SetLastError(0);
    EXPECT_TRUE("GetQueuedCompletionStatusEx on an empty port succeeded",
                !GetQueuedCompletionStatusEx(pair.port.Get(), entries, 3, &removed, 50, FALSE));
    EXPECT_EQ("its error", WAIT_TIMEOUT, GetLastError());
    return "";
}

// Calls on handles that are no port.
CaseResult BadArguments() {
    OwnedHandle event = NewEvent(true, true);
    // An empty port polled with 0 ms would give WAIT_TIMEOUT, so ERROR_INVALID_HANDLE shows that
    // the event was refused as a port and not merely found empty.
    Packet p = Dequeue(event.Get(), 0);
    EXPECT_EQ("GetQueuedCompletionStatus on an event", ERROR_INVALID_HANDLE, p.error);
    EXPECT_TRUE("GetQueuedCompletionStatus on an event gave an OVERLAPPED", p.overlapped == nullptr);
    SetLastError(0);
    EXPECT_TRUE("PostQueuedCompletionStatus to an event succeeded",
                !PostQueuedCompletionStatus(event.Get(), 0, 0, nullptr));
    EXPECT_EQ("PostQueuedCompletionStatus to an event", ERROR_INVALID_HANDLE, GetLastError());
    OVERLAPPED_ENTRY entry = {};
    ULONG removed = 0;
    SetLastError(0);
    EXPECT_TRUE("GetQueuedCompletionStatusEx on an event succeeded",
                !GetQueuedCompletionStatusEx(event.Get(), &entry, 1, &removed, 0, FALSE));
    EXPECT_EQ("GetQueuedCompletionStatusEx on an event", ERROR_INVALID_HANDLE, GetLastError());
    return "";
}

}  // namespace

// The case functions have internal linkage, so this table is the only way to them from outside: a
// new case does not run until it has a row here.
std::vector<Case> PortCases() {
    return {
        {"iocp.create_and_associate", CreateAndAssociate},
        {"iocp.posted_packets_in_order", PostedPacketsInOrder},
        {"iocp.io_completions_carry_key", IoCompletionsCarryKey},
        {"iocp.failed_io_packets", FailedIoPackets},
        {"iocp.event_low_bit_and_skip_on_success", PortSkips},
        {"iocp.connect_completes_to_port", ConnectCompletesToPort},
        {"iocp.closing_the_file_completes_its_io", ClosingTheFileCompletesItsIo},
        {"iocp.close_ends_waiters", CloseEndsWaiters,
         "GetQueuedCompletionStatus: a call outstanding when the port's handle is closed returns FALSE, "
         "*lpOverlapped NULL, ERROR_ABANDONED_WAIT_0"},
        {"iocp.closed_port_is_invalid", ClosedPortIsInvalid},
        {"iocp.waiters_released_last_in_first_out", WaitersReleasedLastInFirstOut,
         "I/O Completion Ports: threads that block on a port are released in last-in-first-out order"},
        {"iocp.concurrency_limits_running_threads", ConcurrencyLimitsRunningThreads,
         "I/O Completion Ports: no more threads than the concurrency value run at once; one that enters "
         "another wait lets a waiting thread take a packet"},
        {"iocp.ex_removes_several", ExRemovesSeveral},
        {"iocp.bad_arguments", BadArguments},
    };
}

}  // namespace conformance
