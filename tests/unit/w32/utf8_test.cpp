// UTF-16 (and, with a 32-bit wchar_t, UTF-32) to UTF-8.
#include "w32/utf8.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

wchar_t Unit(unsigned value) {
    return static_cast<wchar_t>(value);
}

TEST(Utf16ToUtf8, ConvertsWholeCharacters) {
    struct Case {
        const char* name;
        std::wstring text;
        // Literals are split before "e" and "b", which a \x escape would otherwise take as further
        // hex digits.
        std::string expected;
    } cases[] = {
        {"empty", L"", ""},
        {"ascii", L"CreateFileW \\\\.\\Pipe\\NamedPipe", "CreateFileW \\\\.\\Pipe\\NamedPipe"},
        {"two bytes", L"Gr\u00fc\u00dfe", "Gr\xc3\xbc\xc3\x9f" "e"},
        {"three bytes", L"\u20ac\u4e2d", "\xe2\x82\xac\xe4\xb8\xad"},
        {"surrogate pair", {Unit(0xD83D), Unit(0xDE00)}, "\xf0\x9f\x98\x80"},
        {"last plane", {Unit(0xDBFF), Unit(0xDFFF)}, "\xf4\x8f\xbf\xbf"},
        {"stops at first NUL", std::wstring(L"ab\0cd", 5), "ab"},
        {"lone low surrogate", {L'a', Unit(0xDC00), L'b'}, "a\xef\xbf\xbd" "b"},
        {"high surrogate last", {L'a', Unit(0xD800)}, "a\xef\xbf\xbd"},
        {"high surrogate before NUL", {Unit(0xD800), L'\0', L'x'}, "\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(w32::Utf16ToUtf8(c.text), c.expected) << c.name;
    }
}

TEST(Utf16ToUtf8, CodePointAboveBmpWhereWcharTIs32Bit) {
    // A 16-bit wchar_t would cut 0x1F600 down to 0xF600.
    if (sizeof(wchar_t) != 4) {
        GTEST_SKIP() << "wchar_t holds UTF-16 here";
    }
    EXPECT_EQ(w32::Utf16ToUtf8(std::wstring(1, Unit(0x1F600))), "\xf0\x9f\x98\x80");
    // One past the last code point, 0x10FFFF, so it is replaced, not thrown on.
    EXPECT_EQ(w32::Utf16ToUtf8(std::wstring(1, Unit(0x110000))), "\xef\xbf\xbd");
}

TEST(Utf16ToUtf8, HighSurrogateFollowedByOtherThanLowIsABadConversion) {
    const std::wstring cases[] = {
        {Unit(0xD83D), L'a'},
        {Unit(0xD83D), Unit(0xD83D), Unit(0xDE00)},
        {L'x', Unit(0xDBFF), L' '},
    };
    for (const std::wstring& text : cases) {
        try {
            w32::Utf16ToUtf8(text);
            ADD_FAILURE() << "converted a broken pair";
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "bad conversion");
        }
    }
}

TEST(Utf16ToUtf8Lossy, ReplacesWhatCannotBeConvertedAndKeepsNuls) {
    const std::wstring text = {Unit(0xD83D), L'a', L'\0', Unit(0xD83D), Unit(0xDE00), Unit(0xD800)};
    // The length keeps the NUL in the expected string: 3 + 1 + 1 + 4 + 3 = 12 bytes.
    EXPECT_EQ(w32::Utf16ToUtf8Lossy(text.data(), text.size()),
              std::string("\xef\xbf\xbd" "a\0\xf0\x9f\x98\x80\xef\xbf\xbd", 12));
}

}  // namespace
