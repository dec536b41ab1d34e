// This process's part of one pipe name: its instances, the name's shared
// registry (where the instances of every process are counted and found), the
// listening socket through which clients reach these instances, and the hello
// through which a client gets one of them.
#pragma once

#include "io_loop.h"
#include "pipe_end.h"
#include "pipe_name.h"
#include "pipe_registry.h"
#include "pipe_wire.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace winapi {

class HelloWait;

// What every instance of a name shares; type and buffer sizes may differ
// from one instance to the next, as on Windows.
struct PipeParams {
    bool inbound = false;   // the server reads
    bool outbound = false;  // the server writes
    DWORD maxInstances = 1;
};

class PipeListener : public IoSource, public std::enable_shared_from_this<PipeListener> {
public:
    // Makes `end` an instance of the name in `root`, binding this process's
    // socket with its first instance. ERROR_PIPE_BUSY past the instance limit
    // of the name (counted over every process); ERROR_ACCESS_DENIED when the
    // name's socket file belongs to someone else, the direction differs from
    // the name's, or `firstInstance` is asked for a name that has instances.
    static DWORD AddInstance(PipeRoot&& root, const std::string& fileName, const PipeParams& params,
                             bool firstInstance, const std::shared_ptr<PipeEnd>& end);
    // The last instance of this process takes its socket with it.
    void RemoveInstance(PipeEnd* end);
    // ConnectNamedPipe after a disconnect: listening again, served after
    // every instance that has listened longer.
    void Relisten(int slot) { registry->SetListening(slot); }

    PipeListener(PipeRoot&& root, std::string fileName, std::unique_ptr<PipeRegistry> registry);
    ~PipeListener() override;

    void OnIoReady(uint32_t events) override;  // accepts clients
    // I/O thread: the client on `wait`, of process `peerPid`, sent a complete hello.
    void OnHello(const std::shared_ptr<HelloWait>& wait, const HelloRequest& hello, uint32_t peerPid);
    // I/O thread: a client is past its hello (served, refused or dropped).
    void OnHelloGone();

private:
    struct Instance {
        PipeEnd* end;
        int slot;  // in the registry
    };
    // Binds this process's socket and, unless a live socket of the name's
    // other processes has it, gives it the pipe's file name. Registry lock held.
    DWORD Bind(bool othersHaveInstances);
    // The name's file is there already: a live socket is another server's;
    // one nobody listens on was left by a server that died, and goes.
    DWORD RemoveIfStale(const std::string& file) const;
    // A slot taken over from a process that was killed: its socket file goes
    // when nobody listens there.
    void RemoveDeadSocket(SharedSlot& record) const;
    // Undoes Bind: the pipe's file goes to another process's socket while
    // the name has instances there, else away. Registry lock held.
    void Unbind(bool othersHaveInstances);
    bool HandNameToOtherProcess();
    uint8_t Answer(const HelloRequest& hello) const;
    // The instance the client claimed in the registry, else (a peer that
    // came to the socket without the registry) this process's instance
    // that has listened longest.
    uint8_t AttachClaimed(HelloWait& wait, uint32_t peerPid, std::vector<PipeEnd::ConnectWait>& connected);
    // kHelloOk, kHelloBusy when the instance was not free after all, kNoReply.
    uint8_t AttachTo(const Instance& instance, uint64_t word, HelloWait& wait,
                     std::vector<PipeEnd::ConnectWait>& connected);

    const PipeRoot root;
    const std::string fileName;
    const std::unique_ptr<PipeRegistry> registry;
    uint32_t access = 0;  // the name's direction
    std::string socketName;  // this process's socket file, beside the pipe's
    int listenFd = -1;
    dev_t socketDevice = 0;
    ino_t socketInode = 0;

    std::mutex mutex;
    std::vector<Instance> instances;
    bool owned[kMaxSlots] = {};  // the registry slots of this process's instances
    bool closed = false;
    // I/O thread only: clients between accept and hello, and whether accepting
    // waits for some of them to finish.
    int hellos = 0;
    bool acceptPaused = false;
};

}  // namespace winapi
