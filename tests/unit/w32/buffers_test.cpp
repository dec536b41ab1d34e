// Heap buffers: allocation, release and resizing with contents kept.
#include "w32/buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace {

using w32::CIOBuffer;

// 2^50 bytes, far more than one allocation can be expected to get, so both failure tests rely on a
// request of this size ending in std::bad_alloc.
constexpr uint64_t hugeSize = uint64_t(1) << 50;

// Resizes to exactly bytes.size(), so no terminator is stored and Contents gives back the same
// string.
void Fill(CIOBuffer& buffer, const std::string& bytes) {
    buffer.Resize(bytes.size());
    std::memcpy(buffer.data, bytes.data(), bytes.size());
}

// Takes the length from size instead of stopping at a NUL, so zeroed bytes count in every
// comparison.
std::string Contents(const CIOBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data), buffer.size);
}

TEST(CBuffer, NewBufferIsEmpty) {
    CIOBuffer buffer;
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.defaultSize, 0u);
    EXPECT_EQ(buffer.byteCount, 0u);
    // Releasing a buffer that owns nothing has to be harmless.
    buffer.Free();
    EXPECT_EQ(buffer.data, nullptr);
}

TEST(CBuffer, AllocateReplacesTheContentsWithZeros) {
    CIOBuffer buffer;
    // 1000 bytes of 'x' shrink to 256, so any byte carried over from the old block would show up
    // as an 'x' among the zeros.
    Fill(buffer, std::string(1000, 'x'));
    buffer.Allocate(256);
    EXPECT_EQ(buffer.size, 256u);
    EXPECT_EQ(Contents(buffer), std::string(256, '\0'));
}

TEST(CBuffer, ZeroSizeLeavesTheBufferEmpty) {
    for (bool viaResize : {false, true}) {
        CIOBuffer buffer;
        Fill(buffer, "abc");
        if (viaResize) {
            buffer.Resize(0);
        } else {
            buffer.Allocate(0);
        }
        EXPECT_EQ(buffer.data, nullptr) << (viaResize ? "Resize" : "Allocate");
        EXPECT_EQ(buffer.size, 0u) << (viaResize ? "Resize" : "Allocate");
    }
}

TEST(CIOBuffer, ResizeKeepsContentsAndZeroesGrowth) {
    struct Case {
        uint64_t from;
        uint64_t to;
    } cases[] = {{256, 300}, {1000, 256}, {256, 256}, {1, 4096}, {4096, 1}};
    for (const Case& c : cases) {
        CIOBuffer buffer;
        std::string original(c.from, '\0');
        for (uint64_t i = 0; i < c.from; ++i) {
            // The letters repeat every 26 bytes (index 0 and 26 are both 'a'), so shifted or
            // partly copied contents differ from the original.
            original[i] = static_cast<char>('a' + i % 26);
        }
        Fill(buffer, original);
        // Resize may change only data and size; these two fields are set beforehand and must come
        // back untouched.
        buffer.byteCount = 7;
        buffer.defaultSize = 256;

        buffer.Resize(c.to);
        ASSERT_EQ(buffer.size, c.to) << c.from << " -> " << c.to;
        // For 256 -> 300, substr keeps all 256 bytes and resize appends 44 zeros; for 1000 -> 256,
        // substr cuts the string and resize has nothing to add.
        std::string expected = original.substr(0, c.to);
        expected.resize(c.to, '\0');
        EXPECT_EQ(Contents(buffer), expected) << c.from << " -> " << c.to;
        EXPECT_EQ(buffer.byteCount, 7u);
        EXPECT_EQ(buffer.defaultSize, 256u);
    }
}

TEST(CIOBuffer, ResizeOfAnEmptyBufferAllocatesZeros) {
    CIOBuffer buffer;
    buffer.Resize(64);
    ASSERT_NE(buffer.data, nullptr);
    EXPECT_EQ(Contents(buffer), std::string(64, '\0'));
}

TEST(CBuffer, FailedAllocateThrowsAndLeavesTheBufferEmpty) {
    CIOBuffer buffer;
    Fill(buffer, "kept?");
    // Allocate gives up the old block even when the new one cannot be had, unlike Resize, which
    // keeps it.
    EXPECT_THROW(buffer.Allocate(hugeSize), std::bad_alloc);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.size, 0u);
}

TEST(CIOBuffer, FailedResizeThrowsAndLeavesTheBufferAsItWas) {
    CIOBuffer buffer;
    Fill(buffer, "survives");
    // The address is compared as well as the bytes: a failed Resize must not have moved the block.
    unsigned char* const before = buffer.data;
    EXPECT_THROW(buffer.Resize(hugeSize), std::bad_alloc);
    EXPECT_EQ(buffer.data, before);
    EXPECT_EQ(Contents(buffer), "survives");
}

}  // namespace
