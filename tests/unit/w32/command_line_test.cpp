// The programs' command line: nothing runs the program, a help word alone
// prints the usage, anything else is refused with the usage and exit code 2.
#include "w32/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char usage[] = "Usage: test\n";

struct Outcome {
    std::optional<int> code;
    std::string out;
    std::string err;
};

// Takes the strings by value because argv needs pointers to writable characters; they stay alive
// in arguments for the whole call.
Outcome Check(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    // Mirrors what main receives: argv[argc] is null, and the null is not counted in argc.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome outcome;
    // Both captures must be running by now, since whatever is printed during this call is the
    // result under test.
    outcome.code = w32::CheckArguments(static_cast<int>(arguments.size()), argv.data(), usage);
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
}

TEST(CheckArguments, NoArgumentRunsTheProgramSilently) {
    const Outcome outcome = Check({"prog"});
    // An empty optional means carry on with the program, which differs from 0, the exit code after
    // printing the usage.
    EXPECT_FALSE(outcome.code.has_value());
    EXPECT_EQ(outcome.out + outcome.err, "");
}

TEST(CheckArguments, AHelpWordAlonePrintsTheUsage) {
    for (const char* word : {"--help", "-h", "/?"}) {
        const Outcome outcome = Check({"prog", word});
        EXPECT_EQ(outcome.code, std::optional<int>(0)) << word;
        EXPECT_EQ(outcome.out, usage) << word;
        EXPECT_EQ(outcome.err, "") << word;
    }
}

TEST(CheckArguments, AnythingElseNamesTheArgumentAndExits2) {
    // Help words match exactly, including case, and only when alone. With two arguments the one
    // named is the first that is no help word: "--help extra" and "extra --help" both name
    // "extra". An empty argument is refused too, and named as nothing.
    struct Case {
        std::vector<std::string> arguments;
        const char* named;
    } cases[] = {
        {{"prog", "--HELP"}, "--HELP"},
        {{"prog", "-help"}, "-help"},
        {{"prog", "/h"}, "/h"},
        {{"prog", ""}, ""},
        {{"prog", "s"}, "s"},
        {{"prog", "--help", "extra"}, "extra"},
        {{"prog", "extra", "--help"}, "extra"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = Check(c.arguments);
        EXPECT_EQ(outcome.code, std::optional<int>(w32::kExitBadArgument)) << c.named;
        EXPECT_EQ(outcome.out, "") << c.named;
        // For the argument "s" this is "unknown argument: s", a newline, then the usage, all on
        // standard error.
        EXPECT_EQ(outcome.err, std::string("unknown argument: ") + c.named + "\n" + usage) << c.named;
    }
}

}  // namespace
