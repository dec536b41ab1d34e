// Process heap cases: HEAP_ZERO_MEMORY on allocation and growth, contents
// kept across HeapReAlloc, and absurd sizes failing without harm.
#include "conformance.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace conformance {
namespace {

bool AllZero(const BYTE* bytes, size_t count) {
    return std::all_of(bytes, bytes + count, [](BYTE b) { return b == 0; });
}

// Beyond any user address space, so no heap can satisfy it. Not 1 << 46:
// Wine keeps a byte of bookkeeping per page of a reservation and touches
// 16 GiB of it before a 64 TiB request fails.
const SIZE_T kHuge = SIZE_T(1) << 48;

CaseResult ZeroedAllocation() {
    HANDLE heap = GetProcessHeap();
    EXPECT_TRUE("GetProcessHeap returned null", heap != nullptr);
    for (SIZE_T size : {SIZE_T(1), SIZE_T(24), SIZE_T(256), SIZE_T(4096), SIZE_T(1) << 20}) {
        // Leave dirty blocks of this size behind, for the zeroed one to reuse.
        for (int round = 0; round < 3; ++round) {
            void* dirty = HeapAlloc(heap, 0, size);
            EXPECT_TRUE(Text("HeapAlloc(", size, ") returned null"), dirty != nullptr);
            std::memset(dirty, 0xAB, size);
            HeapFree(heap, 0, dirty);
            auto* zeroed = static_cast<BYTE*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, size));
            EXPECT_TRUE(Text("HeapAlloc(HEAP_ZERO_MEMORY, ", size, ") returned null"), zeroed != nullptr);
            const bool zero = AllZero(zeroed, size);
            HeapFree(heap, 0, zeroed);
            EXPECT_TRUE(Text("HeapAlloc(HEAP_ZERO_MEMORY, ", size, ") returned bytes that are not zero"),
                        zero);
        }
    }
    return "";
}

// A block filled with a pattern, shrunk without the flag (the dropped bytes
// stay dirty behind it), then grown with HEAP_ZERO_MEMORY: the kept bytes
// are the pattern's, every byte beyond the smaller size is zero.
struct ReAllocSteps {
    SIZE_T filled;
    SIZE_T shrunk;
    SIZE_T grown;
};

CaseResult ReAllocKeepsAndZeroes() {
    HANDLE heap = GetProcessHeap();
    const ReAllocSteps steps[] = {
        {120, 100, 120},             // likely grows in place over the dirty bytes
        {100, 100, 5000},            // likely moves
        {5000, 50, 200},
        {64 * 1024, 1000, 4 << 20},  // large blocks, often mapped apart
    };
    for (const ReAllocSteps& step : steps) {
        const Bytes pattern = Pattern(step.filled, static_cast<unsigned>(step.grown));
        void* block = HeapAlloc(heap, 0, step.filled);
        EXPECT_TRUE(Text("HeapAlloc(", step.filled, ") returned null"), block != nullptr);
        std::memcpy(block, pattern.data(), step.filled);
        void* shrunk = HeapReAlloc(heap, 0, block, step.shrunk);
        if (shrunk == nullptr) {
            HeapFree(heap, 0, block);
            return Text("HeapReAlloc(", step.filled, " to ", step.shrunk, ") returned null");
        }
        auto* grown = static_cast<BYTE*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, shrunk, step.grown));
        if (grown == nullptr) {
            HeapFree(heap, 0, shrunk);
            return Text("HeapReAlloc(HEAP_ZERO_MEMORY, ", step.shrunk, " to ", step.grown, ") returned null");
        }
        const bool kept = std::memcmp(grown, pattern.data(), step.shrunk) == 0;
        const bool zeroed = AllZero(grown + step.shrunk, step.grown - step.shrunk);
        HeapFree(heap, 0, grown);
        const std::string steps = Text(step.filled, " bytes, shrunk to ", step.shrunk,
                                       ", grown with HEAP_ZERO_MEMORY to ", step.grown);
        EXPECT_TRUE(Text(steps, ": the first ", step.shrunk, " bytes changed"), kept);
        EXPECT_TRUE(Text(steps, ": the growth is not all zero"), zeroed);
    }
    return "";
}

CaseResult HugeRequestsFailCleanly() {
    HANDLE heap = GetProcessHeap();
    for (SIZE_T size : {kHuge, SIZE_T(1) << 62, ~SIZE_T(0) - 4096}) {
        for (DWORD flags : {DWORD(0), DWORD(HEAP_ZERO_MEMORY)}) {
            void* block = HeapAlloc(heap, flags, size);
            if (block != nullptr) {
                HeapFree(heap, 0, block);
                return Text("HeapAlloc(", size, " bytes, flags ", flags, ") returned a block");
            }
        }
    }

    const Bytes pattern = Pattern(300, 7);
    void* block = HeapAlloc(heap, 0, pattern.size());
    EXPECT_TRUE("HeapAlloc(300) returned null", block != nullptr);
    std::memcpy(block, pattern.data(), pattern.size());
    for (DWORD flags : {DWORD(0), DWORD(HEAP_ZERO_MEMORY)}) {
        void* moved = HeapReAlloc(heap, flags, block, kHuge);
        if (moved != nullptr) {
            HeapFree(heap, 0, moved);
            return Text("HeapReAlloc to ", kHuge, " bytes (flags ", flags, ") returned a block");
        }
    }
    const bool intact = std::memcmp(block, pattern.data(), pattern.size()) == 0;
    // The old block is still the caller's: it can grow and be freed as usual.
    void* grown = HeapReAlloc(heap, 0, block, 600);
    if (grown == nullptr) {
        HeapFree(heap, 0, block);
        return "HeapReAlloc(300 to 600) after the failed ones returned null";
    }
    const bool keptOnGrowth = std::memcmp(grown, pattern.data(), pattern.size()) == 0;
    const BOOL freed = HeapFree(heap, 0, grown);
    EXPECT_TRUE("the block changed when HeapReAlloc to a huge size failed", intact);
    EXPECT_TRUE("the block's contents were not kept when it grew later", keptOnGrowth);
    EXPECT_TRUE("HeapFree of the block failed", freed);
    return "";
}

}  // namespace

std::vector<Case> HeapCases() {
    return {
        {"heap.zero_memory_allocation", ZeroedAllocation},
        {"heap.realloc_keeps_contents_and_zeroes_growth", ReAllocKeepsAndZeroes},
        {"heap.huge_requests_fail_cleanly", HugeRequestsFailCleanly},
    };
}

}  // namespace conformance
