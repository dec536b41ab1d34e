// Byte buffers on the process heap.
#include "w32/buffers.h"

#include <cstdint>
#include <limits>
#include <new>

namespace w32 {

namespace {

// A size the platform's SIZE_T cannot hold can never be allocated.
bool FitsSizeT(uint64_t n) {
    return n <= std::numeric_limits<SIZE_T>::max();
}

}  // namespace

template <typename T>
void CBuffer<T>::Allocate(uint64_t n) {
    Free();
    if (n == 0) {
        return;
    }
    void* block = FitsSizeT(n) ? ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY,
                                             static_cast<SIZE_T>(n))
                               : nullptr;
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    data = static_cast<T*>(block);
    size = n;
}

template <typename T>
void CBuffer<T>::Free() {
    if (data != nullptr) {
        ::HeapFree(::GetProcessHeap(), 0, data);
    }
    data = nullptr;
    size = 0;
}

template <typename T>
CBuffer<T>::~CBuffer() {
    CBuffer<T>::Free();
}

template class CBuffer<unsigned char>;

CIOBuffer::~CIOBuffer() = default;

void CIOBuffer::Resize(uint64_t n) {
    if (n == 0) {
        Free();
        return;
    }
    if (data == nullptr) {
        Allocate(n);
        return;
    }
    // Also when n equals size: the block is reallocated all the same.
    void* block = FitsSizeT(n) ? ::HeapReAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, data,
                                               static_cast<SIZE_T>(n))
                               : nullptr;
    if (block == nullptr) {
        throw std::bad_alloc();  // the old block is still ours, untouched
    }
    data = static_cast<unsigned char*>(block);
    size = n;
}

}  // namespace w32
