// The listening socket of one pipe name in this process, the instances of
// that name, and the hello through which a client gets one of them.
#pragma once

#include "io_loop.h"
#include "pipe_end.h"
#include "pipe_name.h"
#include "pipe_wire.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace winapi {

class HelloWait;

struct PipeParams {
    bool inbound = false;   // the server reads
    bool outbound = false;  // the server writes
    bool messageType = false;
    DWORD maxInstances = 1;
};

class PipeListener : public IoSource, public std::enable_shared_from_this<PipeListener> {
public:
    // Makes `end` an instance of the name in `root`, binding the name's socket
    // with its first instance. ERROR_PIPE_BUSY past the instance limit;
    // ERROR_ACCESS_DENIED when the name is served by another process, or
    // `firstInstance` is asked for a name that has instances.
    static DWORD AddInstance(PipeRoot&& root, const std::string& fileName, const PipeParams& params,
                             bool firstInstance, const std::shared_ptr<PipeEnd>& end);
    // The last instance takes the socket file with it.
    void RemoveInstance(PipeEnd* end);
    DWORD InstanceCount();

    PipeListener(PipeRoot&& root, std::string fileName, const PipeParams& params);
    ~PipeListener() override;

    void OnIoReady(uint32_t events) override;  // accepts clients
    // I/O thread: the client on `wait` sent a complete hello.
    void OnHello(const std::shared_ptr<HelloWait>& wait, const HelloRequest& hello);
    // I/O thread: a client is past its hello (served, refused or dropped).
    void OnHelloGone();

private:
    DWORD Bind();
    // Gives the listening socket bound at `binding` the pipe's file name,
    // which `pipeAddress` reaches.
    DWORD Publish(const std::string& binding, const sockaddr_un& pipeAddress);
    // The name's file is there already: a live socket belongs to another
    // server; one nobody listens on was left by a server that died, and goes.
    DWORD RemoveIfStale(const sockaddr_un& pipeAddress) const;
    uint8_t Answer(const HelloRequest& hello) const;
    uint8_t HelloFlags() const;
    uint8_t AttachToFreeInstance(HelloWait& wait, std::vector<PipeEnd::ConnectWait>& connected);

    const PipeRoot root;
    const std::string fileName;
    const PipeParams params;
    int listenFd = -1;
    dev_t socketDevice = 0;
    ino_t socketInode = 0;

    std::mutex mutex;
    std::vector<PipeEnd*> instances;  // in creation order: the oldest free one is taken first
    bool closed = false;
    // I/O thread only: clients between accept and hello, and whether accepting
    // waits for some of them to finish.
    int hellos = 0;
    bool acceptPaused = false;
};

}  // namespace winapi
