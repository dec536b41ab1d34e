// Line output on the console streams, the same on every platform.
#include "w32/console.h"

#include <iostream>

namespace w32 {

void WriteWideLine(const std::wstring& text) {
    std::wcout << (text + L'\n');
    std::wcout.flush();
    std::wcout.clear();
}

void WriteLine(const std::string& text) {
    std::cout << (text + '\n');
    std::cout.flush();
    std::cout.clear();
}

}  // namespace w32
