// The pool benchmark's server, in a process of its own so that its resident
// size is its own: the worker pool over pipes or the epoll baseline over raw
// sockets, answering every request at once; or the completion-port echo
// server of examples/port, echoing it.
#pragma once

#include <string>
#include <vector>

// pool|epoll|port <pipe stem or socket path> <clients>
// Prints "ready" once clients may connect, accepts that many, and serves
// them until its standard input ends.
int EchoServerRole(const std::vector<std::string>& args);
