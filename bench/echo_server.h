// The pool benchmark's server, in a process of its own so that its resident
// size is its own: the worker pool over pipes or the epoll baseline over raw
// sockets, answering every request at once.
#pragma once

#include <string>
#include <vector>

// pool|epoll <pipe stem or socket path> <clients>
// Prints "ready" once clients may connect, accepts that many, and serves
// them until its standard input ends.
int EchoServerRole(const std::vector<std::string>& args);
