// Wide text to UTF-8 for w32's messages and console, strict and lossy.
#include "w32/utf8.h"

#include "utf8/utf8.h"

#include <stdexcept>

namespace w32 {

std::string Utf16ToUtf8(const std::wstring& text) {
    const size_t end = text.find(L'\0');
    std::string out;
    if (!utf8::AppendWide(out, text.data(), end == std::wstring::npos ? text.size() : end, utf8::Invalid::Refuse)) {
        throw std::range_error("bad conversion");
    }
    return out;
}

std::string Utf16ToUtf8Lossy(const wchar_t* text, size_t count) {
    std::string out;
    utf8::AppendWide(out, text, count, utf8::Invalid::Replace);
    return out;
}

}  // namespace w32
