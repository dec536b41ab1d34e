// The epoll echo server of the pool's baseline.
#include "epoll_echo_server.h"

#include "messages.h"
#include "posix_error.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

namespace {

// One connection per wake, as a pool thread takes one slot per wait; taking
// 8 or 32 at once measured no better here.
constexpr int eventsPerWait = 1;

// A reply of 66 bytes to a peer with one request outstanding fits at once;
// the wait is only for a peer whose buffer is full.
void SendAll(int fd, const unsigned char* data, size_t size) {
    // Counts the bytes already taken by the socket. If send accepts 40 of 66 bytes, the next call
    // starts at offset 40 and offers the remaining 26.
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error, which is thrown and makes
        // ThreadFunc drop just this connection.
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<size_t>(n);
        } else if (errno == EAGAIN) {
            // The sockets are non-blocking, so a full buffer shows up here. The result of poll is
            // not needed: the loop tries send again, and that reports any real error.
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, -1);
        } else if (errno != EINTR) {
            ThrowErrno("send");
        }
    }
}

}  // namespace

// The destructor does not run when a constructor throws, so each failure path closes what was
// opened so far. The threads start last because they use epollFd at once.
CEpollEchoServer::CEpollEchoServer(unsigned threadCount) {
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        ThrowErrno("epoll_create1");
    }
    stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        ::close(epollFd);
        ThrowErrno("eventfd");
    }
    epoll_event stop{};
    stop.events = EPOLLIN;  // level-triggered: wakes every thread
    // A null pointer marks the stop event; connections carry the address of their Connection,
    // which is not null.
    stop.data.ptr = nullptr;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, stopFd, &stop) != 0) {
        ::close(stopFd);
        ::close(epollFd);
        ThrowErrno("epoll_ctl");
    }
    for (unsigned i = 0; i < threadCount; ++i) {
        threads.emplace_back([this] { ThreadFunc(); });
    }
}

CEpollEchoServer::~CEpollEchoServer() {
    // Nobody reads the eventfd, so its counter stays above zero and each thread sees it in turn.
    const uint64_t one = 1;
    if (::write(stopFd, &one, sizeof one) != sizeof one) {
        std::terminate();  // the threads would never end
    }
    // Joining comes before any close. Once the threads are gone, nothing else uses the
    // descriptors, and the connections can be walked without the lock.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& connection : connections) {
        if (connection->fd >= 0) {
            ::close(connection->fd);
        }
    }
    ::close(stopFd);
    ::close(epollFd);
}

// The socket belongs to this object from the call on, so both failure paths below close it before
// throwing.
void CEpollEchoServer::AddConnection(int fd) {
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        ::close(fd);
        ThrowErrno("fcntl O_NONBLOCK");
    }
    epoll_event ready{};
    ready.events = EPOLLIN | EPOLLONESHOT;
    // epoll keeps this raw pointer. It stays valid because the Connection is on the heap, unmoved
    // when the vector grows, and entries stay in the vector until the server is destroyed.
    ready.data.ptr = connection.get();
    // Guards the vector only. The serving threads reach a Connection through epoll and do not take
    // this lock, so one may already be serving the socket before push_back has run.
    std::lock_guard<std::mutex> hold(connectionsLock);
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ready) != 0) {
        ::close(fd);
        ThrowErrno("epoll_ctl add");
    }
    connections.push_back(std::move(connection));
}

void CEpollEchoServer::ThreadFunc() {
    epoll_event ready[eventsPerWait];
    for (;;) {
        const int n = ::epoll_wait(epollFd, ready, eventsPerWait, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("epoll_wait");
            return;
        }
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.ptr == nullptr) {
                return;  // stopFd
            }
            Connection& connection = *static_cast<Connection*>(ready[i].data.ptr);
            try {
                // True leads to re-arming. False, or an exception from Serve or Rearm, falls
                // through to the code that removes and closes the connection.
                if (Serve(connection)) {
                    Rearm(connection);
                    continue;
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "epoll echo server: %s\n", e.what());
            }
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, connection.fd, nullptr);
            ::close(connection.fd);
            // Tells the destructor that this descriptor is closed already; its number may since
            // belong to another file.
            connection.fd = -1;
        }
    }
}

// One-shot registration stays disabled until Rearm, so a single thread works on input and buffered
// and they need no lock.
bool CEpollEchoServer::Serve(Connection& connection) {
    // One read per wake: a request left over re-arms the one-shot at once.
    const ssize_t n = ::read(connection.fd, connection.input + connection.buffered,
                             sizeof connection.input - connection.buffered);
    // Zero really means end of stream, because the read has room for at least one byte: the loop
    // below leaves less than one whole frame, and a frame is at most 4 + 508 = 512 bytes.
    if (n == 0) {
        return false;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return true;
        }
        if (errno == ECONNRESET) {
            return false;
        }
        ThrowErrno("read");
    }
    connection.buffered += static_cast<size_t>(n);

    const std::vector<unsigned char>& reply = ReplyBytes();
    // The same 66 bytes answer each request, whatever it says: a 4-byte length in host byte order,
    // then the 62 bytes of the reply.
    unsigned char frame[4 + replySize];
    const uint32_t replyLength = static_cast<uint32_t>(reply.size());
    std::memcpy(frame, &replyLength, 4);
    std::memcpy(frame + 4, reply.data(), reply.size());

    // With 54-byte requests a frame is 58 bytes. If 130 bytes are buffered, two frames are
    // answered, used becomes 116, and the last 14 bytes are too few for a third, so they move to
    // the front for the next read.
    size_t used = 0;
    for (;;) {
        uint32_t length = 0;
        if (connection.buffered - used < 4) {
            break;
        }
        std::memcpy(&length, connection.input + used, 4);
        // A longer request could never fit in the 512-byte buffer and would wait forever for its
        // end.
        if (length > sizeof connection.input - 4) {
            throw BenchError("request of " + std::to_string(length) + " bytes is too large");
        }
        if (connection.buffered - used < 4 + length) {
            break;
        }
        used += 4 + length;
        SendAll(connection.fd, frame, sizeof frame);
    }
    std::memmove(connection.input, connection.input + used, connection.buffered - used);
    connection.buffered -= used;
    return true;
}

// The last step on a connection in a wake: after it, another thread may be serving the same
// Connection. A fired one-shot descriptor is still in the set, so it is modified rather than added
// again.
void CEpollEchoServer::Rearm(Connection& connection) {
    epoll_event ready{};
    ready.events = EPOLLIN | EPOLLONESHOT;
    ready.data.ptr = &connection;
    if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, connection.fd, &ready) != 0) {
        ThrowErrno("epoll_ctl mod");
    }
}
