// The wide-to-UTF-8 conversion of exception texts: any code units.
#include "w32/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// The output must be well-formed UTF-8: no stray or missing continuation
// bytes, no encoded surrogates, nothing above U+10FFFF, nothing overlong.
bool IsValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char lead = static_cast<unsigned char>(s[i]);
        size_t extra;
        char32_t value;
        if (lead < 0x80) {
            extra = 0, value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, value = lead & 0x07;
        } else {
            return false;
        }
        if (s.size() - i < extra + 1) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (next & 0x3F);
        }
        static const char32_t smallest[4] = {0, 0x80, 0x800, 0x10000};
        if (value < smallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Mostly 16-bit units as on the wire; a flag byte picks raw 32-bit
    // values instead, since wchar_t holds UTF-32 here.
    if (size == 0) {
        return 0;
    }
    std::wstring text;
    if (data[0] & 1) {
        for (size_t i = 1; i + 4 <= size; i += 4) {
            uint32_t v;
            std::memcpy(&v, data + i, 4);
            text += static_cast<wchar_t>(v);
        }
    } else {
        for (size_t i = 1; i + 2 <= size; i += 2) {
            text += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        }
    }
    try {
        const std::string utf8 = w32::Utf16ToUtf8(text);
        if (!IsValidUtf8(utf8)) {
            std::abort();
        }
    } catch (const std::range_error& e) {
        if (std::strcmp(e.what(), "bad conversion") != 0) {
            std::abort();
        }
    }
    return 0;
}
