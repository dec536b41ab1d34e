// w32's strict and lossy forms of wide text to UTF-8.
#include "w32/utf8.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

wchar_t Unit(unsigned value) {
    return static_cast<wchar_t>(value);
}

// The conversion itself is the converter's (tests/unit/utf8); what w32 adds:
// the strict form ends at the first NUL, where a high surrogate is last.
TEST(Utf16ToUtf8, ConvertsUpToTheFirstNul) {
    struct Case {
        const char* name;
        std::wstring text;
        std::string expected;
    } cases[] = {
        {"empty", L"", ""},
        {"two bytes", L"Gr\u00fc\u00dfe", "Gr\xc3\xbc\xc3\x9f" "e"},
        {"surrogate pair", {Unit(0xD83D), Unit(0xDE00)}, "\xf0\x9f\x98\x80"},
        {"stops at first NUL", std::wstring(L"ab\0cd", 5), "ab"},
        {"high surrogate before NUL", {Unit(0xD800), L'\0', L'x'}, "\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(w32::Utf16ToUtf8(c.text), c.expected) << c.name;
    }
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
