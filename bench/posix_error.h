// Failures of the POSIX side of the benchmarks (baselines, processes).
#pragma once

#include "bench_error.h"

#include <cerrno>
#include <cstring>
#include <string>

[[noreturn]] inline void ThrowErrno(const std::string& call) {
    const int code = errno;
    throw BenchError(call + " failed: " + std::strerror(code));
}
