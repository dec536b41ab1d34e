// A process's own resident memory, from /proc/<pid>/status.
#pragma once

#include <sys/types.h>

#include <cstdint>

// Anonymous and shared memory resident (RssAnon + RssShmem): what the
// process itself allocated and touched, a pipe's shared page included. Its
// mapped files (code, libraries) are left out: how many of their pages are
// resident moves by tens of kilobytes between runs of the same program.
uint64_t ResidentBytes(pid_t pid);
