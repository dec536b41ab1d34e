// A process's resident size, from VmRSS in /proc/<pid>/status.
#pragma once

#include <sys/types.h>

#include <cstdint>

uint64_t ResidentBytes(pid_t pid);
