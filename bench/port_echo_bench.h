// The completion-port echo server of examples/port against the 4-thread
// epoll echo server, same clients: a row that reports, with no target yet.
// Built with WINAPI_EXAMPLES; without it the row is a note that says so.
#pragma once

#include "bench_suite.h"
#include "report.h"

#include <string>
#include <vector>

void RunPortEchoBench(const BenchOptions& options, CReport& report);

// The echo-server role's port kind: <pipe stem> <clients>. Prints "ready",
// serves every client that comes until standard input ends, then stops.
int PortEchoServerRole(const std::vector<std::string>& args);
