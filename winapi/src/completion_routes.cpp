// The routes of overlapped records whose completion goes somewhere else than
// their event (see CompletionRoute in kernel.h), by record: a program may
// not reuse an OVERLAPPED while its operation runs, so that one record
// names one operation from its start to its completion.
#include "kernel.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace winapi {
namespace {

// Never destroyed: the I/O thread may complete I/O while static destructors run.
struct alignas(kCacheLine) Routes {
    std::mutex mutex;
    std::unordered_map<const OVERLAPPED*, CompletionRoute> byRecord;
};
Routes& AllRoutes() {
    static auto* routes = new Routes;
    return *routes;
}

}  // namespace

void RouteCompletion(const OVERLAPPED* ov, CompletionRoute route) {
    Routes& routes = AllRoutes();
    std::lock_guard<std::mutex> lock(routes.mutex);
    routes.byRecord[ov] = std::move(route);
    RouteCount().store(routes.byRecord.size(), std::memory_order_release);
}

bool TakeRoute(const OVERLAPPED* ov, CompletionRoute& route) {
    Routes& routes = AllRoutes();
    if (!AnyRoutes()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(routes.mutex);
    auto it = routes.byRecord.find(ov);
    if (it == routes.byRecord.end()) {
        return false;
    }
    route = std::move(it->second);
    routes.byRecord.erase(it);
    RouteCount().store(routes.byRecord.size(), std::memory_order_release);
    return true;
}

void DropRoute(const OVERLAPPED* ov) {
    CompletionRoute dropped;
    TakeRoute(ov, dropped);
}

}  // namespace winapi
