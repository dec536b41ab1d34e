// The conformance program: the platform behaviour that ashgrove and birchwick
// rely on, as a table of named cases. Built natively on Linux against winapi
// and with mingw-w64 for Windows (run under Wine); both builds must pass.
//
//   conformance [FILTER]   runs the cases whose name contains FILTER
//
// One line per case ("ok   name" or "FAIL name: what"), then "N passed, N failed";
// the exit code is 0 only when every case that ran passed.
#include "conformance.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace conformance {
namespace {

const char* currentCase = "";
int passed = 0;
int failed = 0;

void PrintSummary() {
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
}

}  // namespace

void AbortRun(const std::string& why) {
    std::printf("FAIL %s: %s; stopping the run\n", currentCase, why.c_str());
    ++failed;
    PrintSummary();
    std::_Exit(1);
}

}  // namespace conformance

int main(int argc, char** argv) {
    using namespace conformance;
    const char* filter = argc > 1 ? argv[1] : "";

    std::vector<Case> cases;
    for (auto family : {PipeCases, PipeEndCases, CodeCases, FlowCases, ResultCases, CompletionCases, DataCases,
                        NameCases, SyncCases, ThreadCases, HeapCases}) {
        for (const Case& c : family()) {
            cases.push_back(c);
        }
    }

    for (const Case& c : cases) {
        if (std::strstr(c.name, filter) == nullptr) {
            continue;
        }
        currentCase = c.name;
        const CaseResult failure = c.run();
        if (failure.empty()) {
            ++passed;
            std::printf("ok   %s\n", c.name);
        } else {
            ++failed;
            std::printf("FAIL %s: %s\n", c.name, failure.c_str());
        }
        std::fflush(stdout);
    }

    if (passed + failed == 0) {
        // A mistyped filter must not look like a green run.
        std::printf("no case matches \"%s\"\n", filter);
        PrintSummary();
        return 1;
    }
    PrintSummary();
    return failed == 0 ? 0 : 1;
}
