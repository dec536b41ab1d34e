// The conformance program: the platform behaviour that ashgrove and birchwick
// rely on, as a table of named cases. Built natively on Linux against winapi
// and with mingw-w64 for Windows (run under Wine); both builds must pass.
//
//   conformance [FILTER]   runs the cases whose name contains FILTER
//   conformance child:PIPE the second process of the process cases, steered
//                          through the control pipe PIPE (cases_processes.cpp)
//
// One line per case ("ok   name", "FAIL name: what", or under Wine "wine name:
// what" for a known departure of Wine's), then "N passed, N failed";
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
int departed = 0;

void PrintSummary() {
    if (departed > 0) {
        std::printf("%d passed, %d failed, %d where Wine departs from Windows\n", passed, failed, departed);
    } else {
        std::printf("%d passed, %d failed\n", passed, failed);
    }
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
    if (argc > 1 && IsChildArgument(argv[1])) {
        return ChildMain(argv[1]);
    }
    const char* filter = argc > 1 ? argv[1] : "";

    std::vector<Case> cases;
    for (auto family : {PipeCases, PipeEndCases, InstanceCases, ProcessCases, WaitCases, CodeCases, FlowCases, SyncCases,
                        ThreadCases, HeapCases, PortCases, PortAlertCases, CancelCases, EventCases, ApcCases, IoRoutineCases,
                        PipeWaitCases, PipeInfoCases, PipeCallCases, AnonymousPipeCases, TransactCases,
                        ResultCases, CompletionCases, DataCases, NameCases}) {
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
        } else if (c.wineDeparts != nullptr && UnderWine()) {
            ++departed;
            std::printf("wine %s: %s (Windows: %s)\n", c.name, failure.c_str(), c.wineDeparts);
        } else {
            ++failed;
            std::printf("FAIL %s: %s\n", c.name, failure.c_str());
        }
        std::fflush(stdout);
    }

    if (passed + failed + departed == 0) {
        // A mistyped filter must not look like a green run.
        std::printf("no case matches \"%s\"\n", filter);
        PrintSummary();
        return 1;
    }
    PrintSummary();
    return failed == 0 ? 0 : 1;
}
