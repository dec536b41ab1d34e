// The clients of the pool benchmark, in a process of their own: one thread
// per connection, each keeping one request outstanding, for a fixed time.
// The same shape drives the epoll baseline (raw sockets) and the pool (pipes).
#pragma once

#include <string>
#include <vector>

// raw|pipe|pipe-echo <socket path or pipe stem> <clients> <duration ms> <warmup trips>
// Prints a result line with replies and elapsed_ns, then keeps every
// connection open until its standard input ends, so that the server's
// memory can be read while they are there.
int EchoClientsRole(const std::vector<std::string>& args);
