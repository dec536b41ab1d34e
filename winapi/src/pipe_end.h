// A pipe end behind a HANDLE: a server instance (listening, connected,
// disconnected) or a client end, each with its stream while connected; and a
// waitable object, as Windows makes every file.
#pragma once

#include "completion_port.h"
#include "kernel.h"
#include "pipe_flow.h"
#include "pipe_stream.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace winapi {

class PipeListener;

// Set before the end is made and never changed after: the flags are bits,
// so that the whole fits in two words of every end.
struct PipeEndMode {
    PipeEndMode()
        : server(false), canRead(false), canWrite(false), messageType(false), messageRead(false),
          overlapped(false), anonymous(false) {}
    DWORD inSize = 0;          // CreateNamedPipeW's buffer sizes, the quotas of what
    DWORD outSize = 0;         // each way may have unread (the server's view on both ends)
    DWORD maxInstances = 1;
    bool server : 1;
    bool canRead : 1;
    bool canWrite : 1;
    bool messageType : 1;  // PIPE_TYPE_MESSAGE: frames keep their boundaries for readers
    bool messageRead : 1;  // PIPE_READMODE_MESSAGE
    bool overlapped : 1;   // FILE_FLAG_OVERLAPPED: calls with an OVERLAPPED may pend
    bool anonymous : 1;    // CreatePipe: no name, one instance, nothing to ask a server
};

class PipeEnd : public Waitable {
public:
    explicit PipeEnd(const PipeEndMode& mode);
    ~PipeEnd() override;

    // The handle's own signal, as Windows keeps a file's: signalled from the
    // start; an I/O call on the handle resets it as it starts and signals it
    // when it ends, unless the call gave an event (OVERLAPPED::hEvent) to
    // signal instead. A call that fails at once leaves it as it was: StartCall
    // says what it found, for FailedAtOnce.
    bool StartCall() { return ResetIfSignalled(); }
    void FailedAtOnce(bool wasSignalled) {
        if (wasSignalled) {
            Signal();
        }
    }

    bool IsServer() const { return mode.server; }
    bool CanRead() const { return mode.canRead; }
    bool CanWrite() const { return mode.canWrite; }
    bool MessageType() const { return mode.messageType; }
    bool OverlappedHandle() const { return mode.overlapped; }
    DWORD InSize() const { return mode.inSize; }
    DWORD OutSize() const { return mode.outSize; }
    DWORD MaxInstances() const { return mode.maxInstances; }
    bool Anonymous() const { return mode.anonymous; }
    bool MessageReadMode() const { return messageRead.load(std::memory_order_relaxed); }
    void SetMessageReadMode(bool on) { messageRead.store(on, std::memory_order_relaxed); }

    // The stream to read or write, or the code that says why there is none.
    DWORD StreamForIo(std::shared_ptr<PipeStream>& stream);
    DWORD StreamForPeek(std::shared_ptr<PipeStream>& stream);

    // Client ends: connected from the start. `name` (both ends) is the
    // pipe's socket file name, whose registry counts the instances.
    void SetClientStream(std::shared_ptr<PipeStream> stream);
    void SetPipeName(std::string name) { pipeName = std::move(name); }
    const std::string& PipeName() const { return pipeName; }

    // The process at the other end: the last client of a server end (0
    // before the first), the server of a client end.
    DWORD PeerProcessId() const { return peerPid.load(std::memory_order_acquire); }
    // Whether a thread has left I/O pending on the end, so that the cancel
    // at a thread's end looks at it (thread_io.cpp); set once, never cleared.
    bool NotedForThreadIo() const { return threadIoNoted.load(std::memory_order_acquire); }
    void SetNotedForThreadIo() { threadIoNoted.store(true, std::memory_order_release); }
    // Held by a transaction from its check for unread data until its reply's
    // read is queued: the replies of transactions on one end go to them in
    // the order of their requests.
    // Made by the first transaction, since most ends never have one; null
    // when there is no memory for it.
    std::mutex* TransactLock();

    // Server ends. Connect returns ERROR_IO_PENDING once the wait is queued.
    DWORD Connect(OVERLAPPED* ov, SyncWaiter* waiter);
    DWORD Disconnect();
    // Cancels the I/O that `match` names (CancelIo: the calling thread's
    // only) and says how much there was.
    size_t Cancel(const IoMatch& match);
    // The completion port that the end's overlapped operations complete to.
    PortLink& Port() { return port; }

    // Listener side, with the listener's lock and Lock() held: a free
    // instance takes the stream; the connects that this ends go to `connected`.
    struct ConnectWait {
        OVERLAPPED* ov;
        SyncWaiter* waiter;
        DWORD thread;
    };
    bool IsFree();
    void Attach(std::shared_ptr<PipeStream> stream, std::vector<ConnectWait>& connected);
    // The flow link a client will get, made while the instance starts to
    // listen (instance creation, or a connect after a disconnect): a
    // shortage of descriptors or memory then fails that call, where the
    // program sees it, and not the client's arrival. TakeFlow hands it over
    // (Lock() held) and is false when there is none.
    DWORD PrepareFlow();
    bool TakeFlow(FlowLink& link, int& peerPage, int& peerWake);
    std::mutex& Lock() { return mutex; }
    void SetListener(std::shared_ptr<PipeListener> owner);

    void OnLastHandleClosed() override;

private:
    enum class State : uint8_t { Listening, Connected, Disconnected, Closed };
    void Release();

    // Small fields share words with their neighbours, the first ones with
    // the end of Waitable's.
    std::atomic<bool> messageRead;
    std::atomic<bool> threadIoNoted{false};  // see NotedForThreadIo
    State state;  // under mutex
    std::atomic<DWORD> peerPid{0};
    const PipeEndMode mode;
    PortLink port;  // beside the mode, which every read and write looks at too
    std::string pipeName;  // set before the handle exists
    std::shared_ptr<PipeListener> listener;  // server ends: the name they are an instance of
    std::mutex mutex;
    std::unique_ptr<std::mutex> transactMutex;  // made under mutex, then never changed
    std::shared_ptr<PipeStream> stream;
    // What a server end needs only while it waits for a client: the connects
    // waiting, and the link the next client gets with its two descriptors.
    // A block of its own, made when the end starts to listen and gone once a
    // client is attached, so that a connected end carries none of it.
    struct Listening {
        std::vector<ConnectWait> connectWaits;
        FlowLink spareFlow;
        int sparePeerPage = -1;
        int sparePeerWake = -1;
        bool hasSpare = false;
    };
    std::unique_ptr<Listening> listening;  // under mutex
    // With mutex held: the listening state, made when there is none; null
    // when there is no memory for it.
    Listening* ListeningState();
    void DropSpare();
};

}  // namespace winapi
