// The completion-port echo row when the examples that need completion ports
// are not built (WINAPI_EXAMPLES off): a note instead of figures.
#include "port_echo_bench.h"

#include "bench_error.h"

void RunPortEchoBench(const BenchOptions&, CReport& report) {
    report.AddNote("completion-port echo: not built (configure with -DWINAPI_EXAMPLES=ON once winapi "
                   "has completion ports).");
}

int PortEchoServerRole(const std::vector<std::string>&) {
    throw BenchError("echo-server port: not built (WINAPI_EXAMPLES is off)");
}
