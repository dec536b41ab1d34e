// The programs' command line: nothing, or a request for the usage text.
#pragma once

#include <optional>

namespace w32 {

// Exit code for an argument the program does not know.
constexpr int kExitBadArgument = 2;

// Returns nothing when the program is to run (no arguments). For --help, -h
// or /? alone it writes usage to standard output and returns 0; for anything
// else it names the argument and writes usage to standard error, and returns
// kExitBadArgument. Touches nothing but the console.
std::optional<int> CheckArguments(int argc, char* argv[], const char* usage);

}  // namespace w32
