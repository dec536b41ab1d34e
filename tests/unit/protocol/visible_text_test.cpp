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

// A right-to-left override can make "txt.exe" read as "exe.txt"; every
// character that reorders or hides text shows as its code instead.
TEST(VisibleText, InvisibleFormatCharactersBecomeEscapes) {
    struct Case {
        unsigned value;
        const wchar_t* escape;
    } cases[] = {
        {0x202A, L"\\u202a"}, {0x202B, L"\\u202b"}, {0x202C, L"\\u202c"},
        {0x202D, L"\\u202d"}, {0x202E, L"\\u202e"}, {0x2066, L"\\u2066"},
        {0x2067, L"\\u2067"}, {0x2068, L"\\u2068"}, {0x2069, L"\\u2069"},
        {0x200E, L"\\u200e"}, {0x200F, L"\\u200f"}, {0x061C, L"\\u061c"},
        {0x200B, L"\\u200b"}, {0xFEFF, L"\\ufeff"},
    };
    for (const Case& c : cases) {
        const std::wstring text = std::wstring(L"a") + Unit(c.value) + L"b";
        EXPECT_EQ(protocol::VisibleText(text), std::wstring(L"a") + c.escape + L"b")
            << std::hex << c.value;
    }
    EXPECT_EQ(protocol::VisibleText({Unit(0x202E), L'x', Unit(0x2066), Unit(0xFEFF)}),
              L"\\u202ex\\u2066\\ufeff");
}

// The neighbours of the escaped ranges, the joiners that emoji sequences and
// several scripts need, and right-to-left scripts themselves stay as they came.
TEST(VisibleText, TextThatShapesOrdinarilyIsKept) {
    const std::wstring cases[] = {
        {Unit(0x200C), Unit(0x200D)},  // zero-width non-joiner and joiner
        {Unit(0x200A), Unit(0x2010)},  // beside the zero-width space and the marks
        {Unit(0x2027), Unit(0x202F)},  // beside the line ends and embeddings
        {Unit(0x2065), Unit(0x206A)},  // beside the isolates
        {Unit(0x2060)},                // word joiner
        {Unit(0x061B), Unit(0x061D)},  // beside the Arabic letter mark
        {Unit(0xFEFE), Unit(0xFF01)},  // beside the byte order mark
        L"\u05e9\u05dc\u05d5\u05dd",              // Hebrew
        L"\u0627\u0644\u0639\u0631\u0628\u064a",  // Arabic
        L"\u0928\u092e\u0938\u094d\u0924\u0947",  // Devanagari, with a virama
        L"\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645",  // Persian, with a non-joiner
        L"\U0001F468\u200D\U0001F469\u200D\U0001F467",  // family: man, ZWJ, woman, ZWJ, girl
        L"\U0001F3F3\uFE0F\u200D\U0001F308",             // rainbow flag
        L"\U0001F44B\U0001F3FD",                           // with a skin tone
    };
    for (const std::wstring& text : cases) {
        EXPECT_EQ(protocol::VisibleText(text), text);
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
