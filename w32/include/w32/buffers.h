// Byte buffers on the process heap, for the server's requests and replies.
#pragma once

#include <windows.h>

#include <cstdint>

namespace w32 {

// An owning heap block; empty means data null and size 0.
template <typename T>
class CBuffer {
public:
    CBuffer() = default;
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    // Frees first; then n zero bytes. Throws std::bad_alloc (the buffer is then empty).
    virtual void Allocate(uint64_t n);
    virtual void Free();
    virtual ~CBuffer();

    T* data = nullptr;
    uint64_t size = 0;
};

extern template class CBuffer<unsigned char>;

class CIOBuffer : public CBuffer<unsigned char> {
public:
    ~CIOBuffer() override;

    // Keeps the first min(size, n) bytes and zeroes any growth. On failure
    // throws std::bad_alloc and leaves data and size as they were.
    void Resize(uint64_t n);

    DWORD defaultSize = 0;  // size restored before each new read
    DWORD byteCount = 0;    // meaningful bytes: received so far, or to send
};

}  // namespace w32
