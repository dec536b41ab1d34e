// The pool's baseline: four threads sharing one epoll set over raw Unix
// sockets, answering each length-prefixed request at once. One-shot
// registration gives each connection to one thread at a time, as a slot's
// auto-reset event does.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CEpollEchoServer {
public:
    explicit CEpollEchoServer(unsigned threadCount);
    // Stops the threads and closes every connection.
    ~CEpollEchoServer();
    CEpollEchoServer(const CEpollEchoServer&) = delete;
    CEpollEchoServer& operator=(const CEpollEchoServer&) = delete;

    // Takes ownership of a connected socket.
    void AddConnection(int fd);

private:
    struct Connection {
        int fd = -1;
        unsigned char input[512];
        size_t buffered = 0;
    };

    void ThreadFunc();
    // Answers every whole request buffered; false when the connection ended.
    bool Serve(Connection& connection);
    void Rearm(Connection& connection);

    int epollFd = -1;
    int stopFd = -1;  // eventfd; readable from the moment the server stops
    std::vector<std::thread> threads;
    std::mutex connectionsLock;
    std::vector<std::unique_ptr<Connection>> connections;
};
