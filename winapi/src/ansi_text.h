// UTF-8, the ANSI code page of this winapi, into the wide text of the W
// calls (utf8/utf8.h decodes; wchar_t holds a code point here).
#pragma once

#include "utf8/utf8.h"

#include <string>

namespace winapi {

// False, with `out` empty, for bytes that are no UTF-8 when asked to refuse them.
inline bool WideFromUtf8(const char* text, std::wstring& out, utf8::Invalid invalid) {
    std::u32string points;
    const bool valid = utf8::Decode(text, points, invalid);
    out.assign(points.begin(), points.end());
    return valid;
}

// As MultiByteToWideChar(CP_UTF8, 0, ...) does it: what is no valid sequence
// becomes U+FFFD.
inline std::wstring WideFromUtf8(const char* text) {
    std::wstring out;
    WideFromUtf8(text, out, utf8::Invalid::Replace);
    return out;
}

}  // namespace winapi
