// The programs' command line: nothing, or a request for the usage text.
#include "w32/command_line.h"

#include <cstdio>
#include <string>

namespace w32 {

namespace {

bool IsHelp(const std::string& argument) {
    return argument == "--help" || argument == "-h" || argument == "/?";
}

}  // namespace

std::optional<int> CheckArguments(int argc, char* argv[], const char* usage) {
    if (argc <= 1) {
        return std::nullopt;
    }
    const bool help = IsHelp(argv[1]);
    if (help && argc == 2) {
        std::fputs(usage, stdout);
        std::fflush(stdout);
        return 0;
    }
    std::fprintf(stderr, "unknown argument: %s\n%s", help ? argv[2] : argv[1], usage);
    std::fflush(stderr);
    return kExitBadArgument;
}

}  // namespace w32
