// A pipe name's socket file: the Win32 reading of the path, then an
// escaping that keeps every name its own file inside the pipe directory.
#include "pipe_name_map.h"

#include "utf8/utf8.h"

#include <vector>

namespace winapi {
namespace {

bool IsSeparator(uint32_t c) {
    return c == '\\' || c == '/';
}

void AppendHex(std::string& out, uint32_t value, int digits) {
    static const char kHex[] = "0123456789ABCDEF";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out += kHex[(value >> shift) & 0xF];
    }
}

// One character of the name, written so that the file name is no path and
// the writing can be read back one way only.
void AppendEscaped(std::string& out, uint32_t c) {
    if (c == '%' || c == '\\' || c < 0x20 || c == 0x7F) {
        out += '%';
        AppendHex(out, c, 2);
    } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        out += "%u";
        AppendHex(out, c, 8);
    } else {
        utf8::AppendCodePoint(out, c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
}

using Component = std::u32string;

// "\\.\pipe\" with either separator, letters in any case: its length, else 0.
size_t PipePrefix(LPCWSTR name) {
    const char* const prefix = "\\\\.\\pipe\\";
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        uint32_t c = static_cast<uint32_t>(name[i]);
        if (c >= 'A' && c <= 'Z') {
            c = c - 'A' + 'a';
        }
        const bool same = prefix[i] == '\\' ? IsSeparator(c) : c == static_cast<uint32_t>(prefix[i]);
        if (!same) {
            return 0;
        }
    }
    return i;
}

void TrimEnd(Component& part, bool spaces) {
    while (!part.empty() && (part.back() == '.' || (spaces && part.back() == ' '))) {
        part.pop_back();
    }
}

}  // namespace

DWORD MapPipeName(LPCWSTR name, NameUse use, std::string& fileName) {
    if (name == nullptr) {
        return ERROR_PATH_NOT_FOUND;
    }
    const size_t prefix = PipePrefix(name);
    if (prefix == 0) {
        return use == NameUse::Open ? ERROR_NOT_SUPPORTED : ERROR_INVALID_NAME;
    }
    std::vector<Component> parts(1);
    for (LPCWSTR p = name + prefix; *p != L'\0'; ++p) {
        const uint32_t c = static_cast<uint32_t>(*p);
        if (!IsSeparator(c)) {
            parts.back() += c;
        } else if (!parts.back().empty()) {
            parts.emplace_back();  // a run of separators is one
        }
    }
    // A separator at the very end stays part of the name.
    const bool trailingSeparator = parts.size() > 1 && parts.back().empty();
    std::vector<Component> kept;
    bool left = false;  // ".." above the pipe directory
    for (size_t i = 0; i < parts.size(); ++i) {
        Component& part = parts[i];
        if (part == U".") {
            continue;
        }
        if (part == U"..") {
            if (kept.empty()) {
                left = true;
            } else {
                kept.pop_back();
            }
            continue;
        }
        TrimEnd(part, i + 1 == parts.size());
        if (!part.empty()) {
            kept.push_back(part);
        }
    }
    if (left) {
        // Beyond the pipe directory: no pipe can be there.
        return use == NameUse::Open && !kept.empty() ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME;
    }
    fileName.clear();
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) {
            AppendEscaped(fileName, '\\');
        }
        for (const char32_t c : kept[i]) {
            AppendEscaped(fileName, static_cast<uint32_t>(c));
        }
    }
    if (trailingSeparator && !kept.empty()) {
        AppendEscaped(fileName, '\\');
    }
    if (fileName.empty() || fileName.size() > kMaxPipeFileName) {
        return ERROR_INVALID_NAME;
    }
    return ERROR_SUCCESS;
}

}  // namespace winapi
