// RssAnon + RssShmem of a process.
#include "resident_memory.h"

#include "bench_error.h"

#include <fstream>
#include <sstream>
#include <string>

uint64_t ResidentBytes(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::ifstream status(path);
    std::string line;
    uint64_t kilobytes = 0;
    int found = 0;
    while (std::getline(status, line)) {
        for (const char* field : {"RssAnon:", "RssShmem:"}) {
            const std::string name(field);
            // Position 0 makes rfind match only at the start of the line.
            if (line.rfind(name, 0) == 0) {
                std::istringstream fields(line.substr(name.size()));
                uint64_t value = 0;
                // From "RssAnon: 1200 kB" this takes 1200 and leaves the unit unread.
                if (fields >> value) {
                    kilobytes += value;
                    ++found;
                }
            }
        }
    }
    // A file that can't be opened yields no lines, so it ends here too, with found still 0.
    if (found != 2) {
        throw BenchError("no RssAnon and RssShmem in " + path);
    }
    return kilobytes * 1024;
}
