// The process heap: GetProcessHeap, HeapAlloc, HeapReAlloc, HeapFree.
// Each block carries its size in front, so that HEAP_ZERO_MEMORY can zero
// exactly the bytes a reallocation adds.
#include "kernel.h"

#include <cstdlib>
#include <cstring>

namespace winapi {
namespace {

struct alignas(16) BlockHeader {
    SIZE_T size;
};

char processHeapTag;  // its address is the heap's handle; never in the handle table

// Larger requests fail at once rather than ask the system for absurd amounts.
constexpr SIZE_T maxBlockSize = SIZE_T(1) << 40;
// From this size on, calloc maps fresh pages that stay untouched until used.
constexpr SIZE_T largeBlockSize = SIZE_T(64) << 20;

bool IsProcessHeap(HANDLE heap) {
    return heap == static_cast<HANDLE>(&processHeapTag);
}

BlockHeader* HeaderOf(LPVOID block) {
    return static_cast<BlockHeader*>(block) - 1;
}

}  // namespace
}  // namespace winapi

using namespace winapi;

HANDLE WINAPI GetProcessHeap(void) {
    return static_cast<HANDLE>(&processHeapTag);
}

// Like Windows, the allocation calls report failure by returning null alone,
// without touching the last error.
LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    if (!IsProcessHeap(hHeap) || dwBytes > maxBlockSize) {
        return nullptr;
    }
    const SIZE_T total = sizeof(BlockHeader) + dwBytes;
    void* raw = (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, total) : std::malloc(total);
    if (raw == nullptr) {
        return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(raw);
    header->size = dwBytes;
    return header + 1;
}

LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
    if (!IsProcessHeap(hHeap) || lpMem == nullptr || dwBytes > maxBlockSize) {
        return nullptr;
    }
    BlockHeader* header = HeaderOf(lpMem);
    const SIZE_T oldSize = header->size;
    if (dwBytes == oldSize) {
        return lpMem;  // a pool resizes its buffers to their size on every request
    }
    if (dwFlags & HEAP_REALLOC_IN_PLACE_ONLY) {
        if (dwBytes > oldSize) {
            return nullptr;
        }
        header->size = dwBytes;
        return lpMem;
    }
    if ((dwFlags & HEAP_ZERO_MEMORY) && dwBytes > oldSize && dwBytes >= largeBlockSize) {
        // A fresh large block comes zeroed from the system page by page, as it
        // is touched: growing a request buffer for a message that may never
        // come then costs no memory until its bytes arrive.
        auto* fresh = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + dwBytes));
        if (fresh == nullptr) {
            return nullptr;
        }
        fresh->size = dwBytes;
        std::memcpy(fresh + 1, lpMem, oldSize);
        std::free(header);
        return fresh + 1;
    }
    // realloc leaves the old block untouched when it fails.
    auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + dwBytes));
    if (moved == nullptr) {
        return nullptr;
    }
    moved->size = dwBytes;
    if ((dwFlags & HEAP_ZERO_MEMORY) && dwBytes > oldSize) {
        std::memset(reinterpret_cast<char*>(moved + 1) + oldSize, 0, dwBytes - oldSize);
    }
    return moved + 1;
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem) {
    if (!IsProcessHeap(hHeap)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (lpMem != nullptr) {
        std::free(HeaderOf(lpMem));
    }
    return TRUE;
}
