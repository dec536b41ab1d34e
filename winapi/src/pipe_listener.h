// This process's part of one pipe name: its instances, the name's shared
// registry (where the instances of every process are counted and found), the
// listening socket through which clients reach these instances, and the hello
// through which a client gets one of them. The files in the pipe directory
// are pipe_binding.cpp's.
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
    DWORD defaultTimeout = 0;  // ms; 0: Windows' default of 50 ms
    uint32_t Access() const { return (inbound ? 1u : 0u) | (outbound ? 2u : 0u); }
};

class PipeListener;

// One listening socket of a listener. A listener whose files were taken
// from it binds a new one, and the old one goes.
class ListenSocket : public IoSource, public std::enable_shared_from_this<ListenSocket> {
public:
    ListenSocket(int socket, std::weak_ptr<PipeListener> owner) : fd(socket), listener(std::move(owner)) {}
    ~ListenSocket() override;
    void OnIoReady(uint32_t events) override;  // accepts clients
    const int fd;

private:
    std::weak_ptr<PipeListener> listener;
};

// The files of a listener in its pipe directory: its socket, a second link of
// which is the pipe's own file name.
struct BoundSocket {
    std::shared_ptr<ListenSocket> socket;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
};

class PipeListener : public std::enable_shared_from_this<PipeListener> {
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
    // ConnectNamedPipe after a disconnect (the end's lock not held):
    // listening again, served after every instance that has listened longer.
    void Relisten(PipeEnd* end);

    PipeListener(PipeRoot&& root, std::string fileName, std::unique_ptr<PipeRegistry> registry,
                 const PipeParams& params);

    // I/O thread: clients that `socket` has for us.
    void Accept(const std::shared_ptr<ListenSocket>& socket);
    // I/O thread: the client on `wait`, of process `peerPid`, sent a complete hello.
    void OnHello(const std::shared_ptr<HelloWait>& wait, const HelloRequest& hello, uint32_t peerPid);
    // I/O thread: a client is past its hello (served, refused or dropped).
    void OnHelloGone();

    // About once a second, from the keeper thread of pipe_binding.cpp: when
    // the pipe directory, the registry or this process's socket is no longer
    // the one this listener made (removed, replaced), all of them are made
    // again with the checks of the first creation; the pipe's file name is
    // taken back from whatever took it.
    void KeepName();

private:
    struct Instance {
        PipeEnd* end;
        int slot;  // in the registry
    };
    // pipe_binding.cpp: this process's socket in `dir`, and (at creation)
    // the pipe's file name for it, unless a live socket of the name's other
    // processes has it. Registry lock held.
    DWORD BindSocket(const PipeRoot& dir, BoundSocket& bound) const;
    DWORD Bind(bool othersHaveInstances);
    // The name's file is there already: a live socket is another server's;
    // one nobody listens on was left by a server that died, and goes.
    DWORD RemoveIfStale(const PipeRoot& dir, const std::string& file) const;
    // A slot taken over from a process that was killed: its socket file goes
    // when nobody listens there.
    void RemoveDeadSocket(SharedSlot& record) const;
    // Undoes Bind: the pipe's file goes to another process's socket while
    // the name has instances there, else away. Registry lock held.
    void Unbind(const PipeRoot& dir, const BoundSocket& bound, bool othersHaveInstances);
    bool HandNameToOtherProcess(const PipeRoot& dir, const BoundSocket& bound);
    bool NameIsOurs() const;
    void ClaimName();
    // Everything made again in `dir`, or only this process's socket;
    // registryMutex held.
    DWORD Move(PipeRoot&& dir);
    DWORD RebindSocket();

    uint8_t Answer(const HelloRequest& hello) const;
    // The instance the client claimed in the registry, else (a peer that
    // came to the socket without the registry) this process's instance
    // that has listened longest.
    uint8_t AttachClaimed(HelloWait& wait, uint32_t peerPid, std::vector<PipeEnd::ConnectWait>& connected);
    // kHelloOk, kHelloBusy when the instance was not free after all, kNoReply.
    uint8_t AttachTo(const Instance& instance, uint64_t word, HelloWait& wait,
                     std::vector<PipeEnd::ConnectWait>& connected);

    // Changed only with registryMutex held, by Move, and then with `mutex` too.
    PipeRoot root;
    const std::string rootPath;  // where the directory was found
    const std::string fileName;
    std::unique_ptr<PipeRegistry> registry;
    const uint32_t access;  // the name's direction
    const DWORD maxInstances;
    const DWORD defaultTimeout;
    BoundSocket bound;

    std::mutex mutex;
    std::vector<Instance> instances;
    bool owned[kMaxSlots] = {};  // the registry slots of this process's instances
    bool closed = false;
    // I/O thread only: clients between accept and hello, and the socket whose
    // accepting waits for some of them to finish.
    int hellos = 0;
    std::shared_ptr<ListenSocket> paused;
};

}  // namespace winapi
