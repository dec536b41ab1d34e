// The UTF-8 converter: wide text to UTF-8 in both of its ways, code points
// to UTF-8, and UTF-8 decoded in both of its ways.
#include "utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using utf8::Invalid;

wchar_t Unit(unsigned value) {
    return static_cast<wchar_t>(value);
}

const char* const kReplacement = "\xef\xbf\xbd";

// Each case with what the lossy way gives and whether the strict way refuses
// it (when it does not, it gives the same).
TEST(Utf8AppendWide, ConvertsWholeCharactersAndMeetsBrokenOnesInBothWays) {
    struct Case {
        const char* name;
        std::wstring text;
        std::string lossy;
        bool refused;
    };
    // The strict way refuses only a high surrogate followed by something other than a low one. A
    // lone low surrogate, or a high one at the very end, becomes U+FFFD in both ways. Literals are
    // split, as in "\x9f" "e", because a hex escape would otherwise swallow the next hex digit.
    const Case cases[] = {
        {"empty", L"", "", false},
        {"ascii", L"CreateFileW \\\\.\\Pipe\\NamedPipe", "CreateFileW \\\\.\\Pipe\\NamedPipe", false},
        {"two bytes", L"Gr\u00fc\u00dfe", "Gr\xc3\xbc\xc3\x9f" "e", false},
        {"three bytes", L"\u20ac\u4e2d", "\xe2\x82\xac\xe4\xb8\xad", false},
        {"surrogate pair", {Unit(0xD83D), Unit(0xDE00)}, "\xf0\x9f\x98\x80", false},
        {"last plane", {Unit(0xDBFF), Unit(0xDFFF)}, "\xf4\x8f\xbf\xbf", false},
        {"NULs kept", std::wstring(L"ab\0cd", 5), std::string("ab\0cd", 5), false},
        {"lone low surrogate", {L'a', Unit(0xDC00), L'b'}, "a\xef\xbf\xbd" "b", false},
        {"high surrogate last", {L'a', Unit(0xD800)}, "a\xef\xbf\xbd", false},
        {"high surrogate before a letter", {Unit(0xD83D), L'a'}, "\xef\xbf\xbd" "a", true},
        {"high surrogate before a pair", {Unit(0xD83D), Unit(0xD83D), Unit(0xDE00)},
         "\xef\xbf\xbd\xf0\x9f\x98\x80", true},
        {"high surrogate before a space", {L'x', Unit(0xDBFF), L' '}, "x\xef\xbf\xbd ", true},
        {"high surrogate before a NUL", {Unit(0xD800), L'\0', L'x'}, std::string("\xef\xbf\xbd\0x", 5), true},
    };
    for (const Case& c : cases) {
        // The "<" must survive in front of the result: AppendWide adds to the string and does not
        // replace it.
        std::string lossy = "<";
        EXPECT_TRUE(utf8::AppendWide(lossy, c.text.data(), c.text.size(), Invalid::Replace)) << c.name;
        EXPECT_EQ("<" + c.lossy, lossy) << c.name;
        std::string strict;
        EXPECT_EQ(!c.refused, utf8::AppendWide(strict, c.text.data(), c.text.size(), Invalid::Refuse)) << c.name;
        // What a refused call leaves in the string is not checked, so nothing may be concluded
        // about it from here.
        if (!c.refused) {
            EXPECT_EQ(c.lossy, strict) << c.name;
        }
    }
}

TEST(Utf8AppendWide, CodePointsAboveTheBmpWhereWcharTIs32Bit) {
    // With a 16-bit wchar_t, Unit would cut 0x1F600 down to 0xF600 and the text below would mean
    // something else.
    if (sizeof(wchar_t) != 4) {
        GTEST_SKIP() << "wchar_t holds UTF-16 here";
    }
    for (const Invalid invalid : {Invalid::Replace, Invalid::Refuse}) {
        // One character in a single unit, then two values past 0x10FFFF. Both ways replace those
        // two and still return true: unlike a broken surrogate pair, they are no reason to refuse.
        const std::wstring text = {Unit(0x1F600), Unit(0x110000), Unit(0xFFFFFFFF)};
        std::string out;
        EXPECT_TRUE(utf8::AppendWide(out, text.data(), text.size(), invalid));
        EXPECT_EQ(std::string("\xf0\x9f\x98\x80") + kReplacement + kReplacement, out);
    }
}

TEST(Utf8AppendCodePoint, EncodesEveryLengthAndReplacesWhatIsNoCharacter) {
    struct Case {
        char32_t c;
        std::string utf8;
    };
    // The cases sit on both sides of each change of length: 0x7FF still fits two bytes (five bits
    // in DF, six in BF), 0x800 needs three. Zero must give one NUL byte, hence the explicit
    // length, as "" would be an empty string.
    const Case cases[] = {
        {0x0, std::string(1, '\0')},  {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},           {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},      {0xFFFF, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
        {0xD800, kReplacement},       {0xDFFF, kReplacement},
        {0x110000, kReplacement},     {0xFFFFFFFF, kReplacement},
    };
    for (const Case& c : cases) {
        std::string out;
        utf8::AppendCodePoint(out, c.c);
        EXPECT_EQ(c.utf8, out) << std::hex << static_cast<unsigned>(c.c);
    }
}

// The lossy way as MultiByteToWideChar(CP_UTF8, 0, ...) decodes; the strict
// way refuses the same texts that the lossy one mends.
TEST(Utf8Decode, DecodesWholeSequencesAndMeetsBrokenOnesInBothWays) {
    struct Case {
        const char* what;
        const char* utf8;
        std::u32string lossy;
    };
    // The number of U+FFFD matters as well. A sequence cut short gives one for all its bytes (E2
    // 82 before z), and so does a complete overlong, surrogate or too large form. F8 starts no
    // sequence, so it and its four continuation bytes give one each.
    const Case cases[] = {
        {"empty", "", U""},
        {"ASCII", "pipe", U"pipe"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00E9\u20AC\U0001F600"},
        {"the edges of each length", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         U"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF"},
        {"a stray continuation byte", "a\x80z", U"a\uFFFDz"},
        {"a sequence cut short", "a\xE2\x82z", U"a\uFFFDz"},
        {"a sequence cut short at the end", "a\xF0\x9F", U"a\uFFFD"},
        {"an overlong form of two bytes", "\xC0\xAF", U"\uFFFD"},
        {"an overlong form of three bytes", "\xE0\x80\xAF" "b", U"\uFFFDb"},
        {"an overlong form of four bytes", "\xF0\x8F\xBF\xBF", U"\uFFFD"},
        {"a high surrogate", "\xED\xA0\x80", U"\uFFFD"},
        {"a low surrogate", "x\xED\xBF\xBF", U"x\uFFFD"},
        {"a surrogate pair in two sequences", "\xED\xA0\xBD\xED\xB8\x80", U"\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD"},
        {"a lead byte of five bytes", "\xF8\x88\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"a byte that starts nothing", "\xFF" "a", U"\uFFFDa"},
    };
    for (const Case& c : cases) {
        // Unlike AppendWide, Decode must discard what the string held before.
        std::u32string lossy = U"left over";
        EXPECT_TRUE(utf8::Decode(c.utf8, lossy, Invalid::Replace)) << c.what;
        EXPECT_EQ(c.lossy, lossy) << c.what;
        // No case encodes U+FFFD itself, so finding one in the expected text means the input was
        // broken. A case that did would be wrongly expected to be refused; it has its own test
        // below.
        const bool valid = c.lossy.find(utf8::kReplacementCharacter) == std::u32string::npos;
        std::u32string strict = U"left over";
        EXPECT_EQ(valid, utf8::Decode(c.utf8, strict, Invalid::Refuse)) << c.what;
        // After a refusal the output is empty, with neither the old content nor the part decoded
        // before the broken bytes.
        EXPECT_EQ(valid ? c.lossy : U"", strict) << c.what;
    }
}

// U+FFFD written as it is is a character like any other.
TEST(Utf8Decode, AnEncodedReplacementCharacterIsValid) {
    std::u32string out;
    // The strict way must judge the bytes, not look for U+FFFD in the decoded text, or this would
    // be refused.
    EXPECT_TRUE(utf8::Decode(kReplacement, out, Invalid::Refuse));
    EXPECT_EQ(U"\uFFFD", out);
}

}  // namespace
