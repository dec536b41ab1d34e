// One connected pipe end's Unix socket: message frames both ways, queued
// reads and writes, and their completion.
#pragma once

#include "io_loop.h"
#include "kernel.h"
#include "pipe_flow.h"
#include "pipe_wire.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <sys/types.h>
#include <sys/uio.h>

namespace winapi {

struct IoResult {
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
};

// Where a call made without an OVERLAPPED sleeps until its operation ends.
class SyncWaiter {
public:
    void Complete(IoResult result);
    IoResult Wait();

private:
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    IoResult result;
};

// Which queued operations a cancel ends: those issued by one thread
// (CancelIo, the thread's end), on one OVERLAPPED (CancelIoEx), in one
// synchronous call (CancelSynchronousIo); all of them when nothing is set.
struct IoMatch {
    DWORD thread = 0;
    const OVERLAPPED* overlapped = nullptr;
    const SyncWaiter* waiter = nullptr;
    bool Matches(DWORD opThread, const OVERLAPPED* opOverlapped, const SyncWaiter* opWaiter) const {
        return (thread == 0 || opThread == thread) && (overlapped == nullptr || opOverlapped == overlapped) &&
               (waiter == nullptr || opWaiter == waiter);
    }
};

// One read or write. The caller builds it on its stack; one that has to
// outlive an overlapped call is moved into the stream's pool. Laid out
// without holes: every connection with a read pending keeps one.
struct IoOp {
    IoOp* next = nullptr;
    OVERLAPPED* overlapped = nullptr;  // completion goes here, or to waiter
    SyncWaiter* waiter = nullptr;
    char* data = nullptr;  // the caller's buffer, never copied
    DWORD size = 0;
    DWORD done = 0;  // payload bytes moved so far
    FrameHeader header{};
    uint32_t headerDone = 0;  // writes: header bytes sent
    DWORD thread = 0;  // the issuing thread: only its CancelIo, or its end, cancels the op
    uint64_t flowEnd = 0;     // writes: payload bytes written on the stream up to this one's end
    bool counted = false;     // writes: flowEnd is set, the write has begun to go out
    bool parked = false;      // writes: sent whole, waiting for the reader to take enough
    // Reads: one message per read, ERROR_MORE_DATA when it does not fit.
    // Writes: the pipe keeps messages, so an empty write is a message.
    bool messageMode = true;
    bool pooled = false;
    bool async = false;  // the result goes to overlapped/waiter, not back to the starting call
    bool busy = false;   // data moves into or out of it right now, with the lock released
    bool cancelled = false;
    bool finished = false;
    DWORD cancelCode = ERROR_SUCCESS;
    IoResult result;
};

// The look-ahead: small messages are read into it, several per recv. It
// starts inside the stream, with room for two of the programs' short
// messages (most connections never see a longer one), and grows (by
// doubling, never past kAheadSize) only when a read through it takes more
// than it holds, or a peek finds it full.
constexpr uint32_t kAheadInline = 128;
constexpr uint32_t kAheadSize = 16 * 1024;
// A read with at least this much room takes the rest of a long message
// straight into its own buffer.
constexpr DWORD kDirectRead = 4 * 1024;
// A frame up to this size is copied into one buffer and sent with send().
constexpr size_t kJoinedSend = 512;

class PipeStream : public IoSource, public EventSource {
public:
    // Takes the connected, non-blocking socket and the connection's flow
    // link; `server` says which end this is. A write completes once the
    // bytes written and not yet read at the peer, its own included, are at
    // most `writeQuota`.
    PipeStream(int fd, FlowLink flow, bool server, DWORD writeQuota);
    ~PipeStream() override;
    // Lets the I/O thread hear the peer's wake-ups, and a peer in this
    // process find the stream; once, after creation. `peerMayBeLocal`
    // false: the peer is known to live in another process, so nobody here
    // will look for the stream.
    static DWORD StartFlow(const std::shared_ptr<PipeStream>& stream, bool peerMayBeLocal = true);
    PipeStream(const PipeStream&) = delete;
    PipeStream& operator=(const PipeStream&) = delete;

    // Edge-triggered: the stream is registered once and never re-armed.
    static uint32_t EpollEvents();
    int Fd() const { return fd; }

    // Start an operation. True: it ended within the call and op.result holds
    // its result. False: it is queued and completes through its OVERLAPPED or
    // waiter (an overlapped op is copied into the pool, so `op` may go).
    bool StartRead(IoOp& op);
    bool StartWrite(IoOp& op);

    // The peer's stream when it lives in this process (pipe_stream_local.cpp).
    std::shared_ptr<PipeStream> LocalPeer();
    // A peer in this process wrote: complete the reads its data ends, before
    // its call returns (waiting for a pump another thread runs right now).
    void TakeWrittenData();
    // The peer read: complete the parked writes it made room for.
    void TakeCredit();
    // A program asks about a pending operation without waiting: look at the
    // socket and the peer's count now, rather than leave it to whichever
    // thread would see them next.
    void Poll() override;

    // What a read would find now, without taking it. joinWrites: a byte
    // pipe, whose bytes are one stream across writes.
    DWORD Peek(void* buffer, DWORD size, bool joinWrites, DWORD& copied, DWORD& available,
               DWORD& leftOfMessage);
    // Fails the queued operations that `match` names with `code`, and says
    // how many there were. A write still going out is finished instead,
    // since a cut frame would garble the stream; a write sent whole that
    // waits for the reader's quota fails. A read that has taken part of a
    // message, or whose message is at hand, ends with what it holds and
    // ERROR_MORE_DATA, the rest left for the next read.
    size_t CancelPending(DWORD code, const IoMatch& match);
    // This end is done: everything queued and everything later fails with
    // `code`, and the peer sees the end of the stream.
    void Shutdown(DWORD code);
    // Server side of DisconnectNamedPipe: tell the peer, then Shutdown.
    void Disconnect();
    // The peer has closed (or disconnected) its end.
    bool PeerClosed();
    // A client end's server has called DisconnectNamedPipe (told out of band).
    bool ServerDisconnected() const { return !server && flow.Page()->disconnected.load() != 0; }
    // For FlushFileBuffers: the payload bytes written on the stream so far,
    // and how many of them the peer's reads have taken.
    uint64_t WrittenBytes() {
        std::lock_guard<std::mutex> lock(writeLock);
        return writtenEnd;
    }
    uint64_t PeerConsumed() const { return outgoing->consumed.load(); }

    void OnIoReady(uint32_t events) override;
    // The peer's wake socket: it has read enough for the oldest waiting
    // write. False once the peer's side of it has closed.
    bool OnCredit();
    bool WritesWaiting() const;
    int WakeFd() const { return flow.WakeFd(); }
    // What a wait on a pending write's event can drive (see EventSource):
    // the stream's wake socket, once StartFlow has registered it.
    static std::shared_ptr<EventSource> WriteSource(const std::shared_ptr<PipeStream>& stream);

    // A thread waiting on the event of a pending read drives the reads itself.
    int BeginDrive() override;
    bool Drive(uint32_t events) override;
    void EndDrive() override;
    // A wait set may watch the socket's input in place of the I/O thread.
    int InputFd() override { return fd; }
    void WatchInputOnIoThread(bool watch) override;

private:
    // The way into the wake socket, for the I/O thread and for a thread that
    // waits on the event of a pending write: that thread then takes the
    // wake-up itself, one hand-off fewer. Both may take it at once; whoever
    // comes second finds nothing left to do. A part of the stream: the loop
    // and the events hold it through references that share the stream's
    // own count (pipe_stream_flow.cpp).
    class FlowWake : public IoSource, public EventSource {
    public:
        explicit FlowWake(PipeStream& owner) : stream(owner) {}
        void OnIoReady(uint32_t events) override;
        int BeginDrive() override;
        bool Drive(uint32_t events) override;
        void EndDrive() override {}

    private:
        PipeStream& stream;
    };

    // Ops finished under a lock, delivered after it.
    struct Completions {
        IoOp* head = nullptr;
        IoOp** tail = &head;
        void Add(IoOp* op) {
            op->next = nullptr;
            *tail = op;
            tail = &op->next;
        }
    };
    struct OpList {
        IoOp* head = nullptr;
        IoOp* tail = nullptr;
        std::atomic<int> queued{0};
        void Push(IoOp* op);
        void Unlink(IoOp* op);
    };
    struct Queue : OpList {
        bool pumping = false;  // one thread at a time moves data on this side
        bool again = false;    // readiness came while it did: try once more
        IoOp* pool = nullptr;
        DWORD localError = ERROR_SUCCESS;  // this end shut: fail everything with it
        DWORD peerError = ERROR_SUCCESS;   // the peer is gone: fail once nothing is left
        IoOp* ToPool(const IoOp& op);
    };
    // Ahead and Direct: a read needs bytes from the socket. Fresh: what is at
    // hand may be delivered only after a look at the socket (a disconnect
    // behind it discards it).
    enum class Need { Nothing, Ahead, Direct, Fresh };
    struct Pump {
        bool wouldBlock = false;  // the socket had nothing more
        bool fresh = false;       // the socket has been read during this pump
    };

    // waitForPump: when another thread pumps, wait until it has looked again.
    bool PumpReads(IoOp* own, bool fillAhead, bool waitForPump = false);
    static void SayWhoWeAre(const std::shared_ptr<PipeStream>& stream, bool findable);
    void Forget();
    bool PumpWrites(IoOp* own);
    // One send of a frame's parts, no lock held; as sendmsg returns.
    ssize_t Send(const iovec* parts, int count);
    Need AdvanceReads(Completions& done, const Pump& pump, bool fillAhead);
    void TakeHeader();
    bool DisconnectAhead();
    void DropForDisconnect();
    bool ProbeDisconnect();
    void Finish(OpList& q, IoOp* op, DWORD error, Completions& done);
    // Every op that `match` names (by default all), and how many it named.
    size_t FailAll(Queue& q, DWORD code, Completions& done, bool keepStarted, const IoMatch& match = IoMatch());
    bool TakePump(Queue& q, IoOp* own);
    bool Enqueue(Queue& q, IoOp& own);
    IoOp* DetachEmptyWrite(Queue& q, IoOp& own);
    bool Conclude(Queue& q, IoOp& own);
    // A pump delivers with its side's lock held (`locked`): completions made
    // by two threads in turn would otherwise be signalled out of order.
    void Deliver(Queue& q, Completions& done, bool locked = false);
    uint32_t AheadBytes() const { return aheadEnd - aheadStart; }

    // Flow control (pipe_stream_flow.cpp), with writeLock held unless said.
    bool Credited(const IoOp& op) const;
    void CompleteCredited(Completions& done);
    // A write that is sent whole: it completes now if the quota allows and
    // nothing before it waits, else it waits in `parked`.
    void SentWhole(IoOp* op, Completions& done);
    // Tells the peer's reader from which count on the oldest parked write
    // may complete; completes what is credited meanwhile.
    void ArmWanted(Completions& done);
    void FailParked(DWORD code, Completions& done);
    DWORD CancelledPartReadResult(const IoOp& op) const;
    void PeerHungUp();
    // With readLock held: what this end's reads have taken, for the peer's
    // writer, and what a pending read takes of the current message.
    void PublishConsumed(uint64_t count);
    uint64_t PendingReadTakes() const;
    void PublishWaitingRead();
    void CompactAhead();
    // Room for `wanted` bytes in the look-ahead, within its cap (lock held,
    // by the pumping thread or with no pump running). False: it stays as it is.
    bool GrowAhead(uint32_t wanted);
    // What the look-ahead should hold for the oldest read to take the rest it
    // wants of the current message in one recv (lock held).
    uint32_t AheadWanted() const;
    // One recv into `at`, no lock held, by the pumping thread; `empty`: it
    // proved the socket empty.
    ssize_t Receive(char* at, size_t length, int& err, bool& empty);
    // The socket is known to hold nothing: the last look found it empty and
    // no readiness has been reported since (lock held).
    bool KnownEmpty() const;
    // Every report of readiness for reading comes here first, before the
    // queue of reads is looked at.
    void NoteReadiness(uint32_t events);

    // Small fields share words with their neighbours, in the order of use.
    const int fd;
    const bool server;
    // writeLock: set once each, so they take the spare bytes of a word read
    // all the time rather than a word of their own.
    bool hungUp = false;  // the peer has gone: a write that would park fails instead
    bool wakeStarted = false;  // the loop watches the wake socket
    std::mutex readLock;  // guards reads and everything of the framing below
    Queue reads;
    char* ahead;  // aheadInline, or aheadGrown once a message needed more
    std::unique_ptr<char[]> aheadGrown;
    uint32_t frameLeft = 0;
    uint32_t aheadCapacity = kAheadInline;
    uint32_t aheadStart = 0;
    uint32_t aheadEnd = 0;
    bool inFrame = false;
    bool emptyFrame = false;  // the current message is an empty one
    // A recv stops short at descriptors a peer sent along, and only recvmsg
    // tells that stop from an empty socket. Once the socket refuses them
    // (descriptorsRefused) and a recvmsg has read it dry, none can be left
    // in it, and a plain recv, cheaper, says the same (the pumping thread's).
    const bool descriptorsRefused;
    bool plainReceive = false;
    std::atomic<bool> hangUpSeen{false};  // see emptyAt
    // Frame boundary in `ahead` up to which no disconnect frame was found.
    // Unknown once the data before it is gone: the look-ahead may then start
    // inside a message, whose bytes must never be taken for a header.
    static constexpr uint32_t kScanUnknown = UINT32_MAX;
    uint32_t scanAt = kScanUnknown;
    alignas(FrameHeader) char aheadInline[kAheadInline];
    // A read may pend without its first recv when the socket is known empty.
    // The proof: the readiness count taken just before a recv that found the
    // socket empty, unchanged since. Data arriving after that recv raises an
    // edge, which bumps the count before whoever drives the stream for it
    // looks for queued reads, while a read is queued before the count is compared: one of the
    // two sees the other. A peer's end is not data, and a short read does not
    // take it, so once readiness has said hang-up the proof is never used.
    static constexpr uint64_t kNotEmpty = UINT64_MAX;
    uint64_t emptyAt = kNotEmpty;  // readLock
    uint64_t emptySent = 0;        // readLock: the peer's count of sends at that recv
    std::atomic<uint64_t> readiness{0};
    // The pool of reads starts with this one, in the stream's own block: a
    // connection with a read pending needs no block for it.
    IoOp firstRead;

    std::mutex writeLock;
    Queue writes;
    // Sent whole, waiting for the peer to read enough; in write order. Their
    // blocks come from the pool of writes and go back there.
    OpList parked;
    uint64_t writtenEnd = 0;
    uint64_t sendsCounted = 0;  // the pumping thread's: what outgoing->sent says

    FlowLink flow;
    const DWORD writeQuota;
    int pumpWaiters = 0;  // see PumpEnded
    FlowCounters* const outgoing;  // our writes: the peer consumes, we want
    FlowCounters* const incoming;  // our reads: we consume, the peer wants
    FlowWake wake{*this};
    uint64_t consumed = 0;  // readLock: payload bytes our reads took
    uint64_t consumedPublished = 0;  // readLock: the count the peer's writer sees
    uint64_t readAtPublished = 0;    // readLock: the waiting read the peer's writer sees
    uint64_t roomPublished = 0;
    // EPOLLOUT is registered while a write waits for room, the input while
    // no wait set watches it (writeLock held).
    bool writableWanted = false;
    bool inputOnIoThread = true;
    void WantWritable(bool wanted);
    DWORD RegisterOnIoThread(bool input, bool writable);
    std::atomic<bool> peerDisconnected{false};  // a disconnect frame arrived

    // kDriven while a waiting thread drives the reads; kMissed when the I/O
    // thread left readiness to it, so that it is picked up at EndDrive.
    static constexpr uint32_t kDriven = 1;
    static constexpr uint32_t kMissed = 2;
    std::atomic<uint32_t> driveState{0};

    // Threads waiting in TakeWrittenData for another thread's pump (readLock),
    // on a condition shared with other streams: such waits are rare, and a
    // stream of its own would cost every connection its size.
    std::condition_variable_any& PumpEnded();
    enum class PeerPlace { Unknown, Local, Remote };
    std::atomic<PeerPlace> peerPlace{PeerPlace::Unknown};
    DWORD hangUpError = ERROR_SUCCESS;  // writeLock: what a write fails with once hungUp
    std::weak_ptr<PipeStream> localPeer;  // set once, before peerPlace says Local
};

// Completes an operation's OVERLAPPED (signalling its event) or wakes its waiter.
void CompleteIo(OVERLAPPED* ov, SyncWaiter* waiter, IoResult result);

}  // namespace winapi
