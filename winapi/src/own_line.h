// A process-wide object that threads write on every call gets a cache line
// of its own: allocated beside another small one, each of its writes would
// also take the neighbour's line away from every CPU that reads it.
#pragma once

namespace winapi {

constexpr unsigned kCacheLine = 64;

template <class T>
struct alignas(kCacheLine) OwnLine {
    T value;
};

}  // namespace winapi
