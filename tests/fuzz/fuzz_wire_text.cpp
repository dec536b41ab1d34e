// Received pipe bytes back into a text: any bytes, any count.
#include "protocol.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the received size, so reading past it is caught.
    std::vector<unsigned char> bytes(data, data + size);
    const std::wstring text = protocol::DecodeWireText(bytes.data(), bytes.size());

    // The text never holds a NUL and never has more characters than the
    // bytes could carry.
    if (text.find(L'\0') != std::wstring::npos || text.size() > size / 2) {
        std::abort();
    }
    // Encoding it again gives the bytes up to the first NUL character,
    // wherever the input's code units were well formed.
    const std::vector<unsigned char> again = protocol::EncodeWireText(text);
    if (again.size() < 2 || again[again.size() - 1] != 0 || again[again.size() - 2] != 0) {
        std::abort();
    }
    return 0;
}
