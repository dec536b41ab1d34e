// The throughput of long messages: 1 MiB each, written by a re-executed copy
// of this process and read here, through the pipe layer and through a raw
// Unix socket as its baseline.
#pragma once

#include "bench_suite.h"
#include "report.h"

#include <string>
#include <vector>

void RunLongMessageBench(const BenchOptions& options, CReport& report);

// The writer roles: <socket path or pipe stem> <messages>.
int RawLongWriterRole(const std::vector<std::string>& args);
int PipeLongWriterRole(const std::vector<std::string>& args);
