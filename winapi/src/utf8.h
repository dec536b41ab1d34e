// UTF-8, the ANSI code page of this winapi, into wide text.
#pragma once

#include <string>

namespace winapi {

// As MultiByteToWideChar(CP_UTF8, 0, ...) does it: what is no valid sequence
// (a stray continuation byte, an overlong form, a surrogate, a code point
// past U+10FFFF, a sequence cut short) becomes U+FFFD, one per lead byte
// with the continuation bytes that follow it.
std::wstring WideFromUtf8(const char* text);

}  // namespace winapi
