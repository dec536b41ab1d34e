// Plain Unix stream sockets with a 4-byte length prefix per message: the
// baselines the pipe layer is measured against.
#pragma once

#include <cstdint>
#include <string>

// Replaces a socket file left at path by an earlier run.
int ListenUnix(const std::string& path);
// Waits at most timeoutMs for the next client; throws on time-out.
int AcceptUnix(int listenFd, int timeoutMs);
int ConnectUnix(const std::string& path);

// Blocking: the prefix and the bytes go out in one write.
void WriteFrame(int fd, const void* data, uint32_t size);
// Blocking: returns the message's size, or -1 when the peer closed between
// messages. A message larger than capacity throws.
long ReadFrame(int fd, void* buffer, uint32_t capacity);
