// VmRSS of a process.
#include "resident_memory.h"

#include "bench_error.h"

#include <fstream>
#include <sstream>
#include <string>

// Scans the process's status file for its VmRSS line and turns the kB figure into bytes, 2048
// giving 2097152; a file that cannot be opened yields no lines and so throws.
uint64_t ResidentBytes(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            uint64_t kilobytes = 0;
            if (fields >> kilobytes) {
                return kilobytes * 1024;
            }
        }
    }
    throw BenchError("no VmRSS in " + path);
}
