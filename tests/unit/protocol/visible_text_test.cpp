// Received text made safe for a terminal: one message, one line.
#include "visible_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

wchar_t Unit(unsigned value) {
    return static_cast<wchar_t>(value);
}

TEST(VisibleText, ControlCharactersBecomeEscapes) {
    struct Case {
        const char* name;
        std::wstring text;
        std::wstring expected;
    } cases[] = {
        {"line feed", L"a\nb", L"a\\nb"},
        {"carriage return and line feed", L"a\r\n", L"a\\r\\n"},
        {"tab", L"\tx", L"\\tx"},
        {"escape sequence", L"\x1b[2J\x1b]0;title\x07", L"\\e[2J\\e]0;title\\x07"},
        {"other C0", {Unit(0x01), Unit(0x08), Unit(0x0B), Unit(0x0C), Unit(0x1F)},
         L"\\x01\\x08\\x0b\\x0c\\x1f"},
        {"NUL", std::wstring(1, L'\0'), L"\\x00"},
        {"DEL", L"\x7f", L"\\x7f"},
        {"C1", {Unit(0x80), Unit(0x85), Unit(0x9B), Unit(0x9F)},
         L"\\u0080\\u0085\\u009b\\u009f"},
        {"Unicode line ends", L"a\u2028b\u2029", L"a\\u2028b\\u2029"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(protocol::VisibleText(c.text), c.expected) << c.name;
    }
}

TEST(VisibleText, OrdinaryTextIsUnchanged) {
    const std::wstring cases[] = {
        L"",
        L"Message answered by thread 4294967295",
        L" ~!\"#$%&'()*+,-./0123456789:;<=>?@[\\]^_`{|}",
        L"\u00a0\u00e9\u00fc\u00ff Gr\u00fc\u00dfe \u20ac \u4e2d\u6587",
        L"\U0001F600",
    };
    for (const std::wstring& text : cases) {
        EXPECT_EQ(protocol::VisibleText(text), text);
    }
}

}  // namespace
