// Request and reply texts and their wire bytes.
#include "protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

wchar_t Unit(unsigned value) {
    return static_cast<wchar_t>(value);
}

// UTF-16LE bytes of the given code units, with nothing appended.
Bytes Le(std::initializer_list<unsigned> units) {
    Bytes bytes;
    for (unsigned u : units) {
        // Low byte first: 0x20AC becomes AC 20. A value above 0xFFFF would lose its upper bits
        // here, so a character beyond 16 bits must be passed as its two surrogate units.
        bytes.push_back(static_cast<unsigned char>(u & 0xFF));
        bytes.push_back(static_cast<unsigned char>(u >> 8));
    }
    return bytes;
}

TEST(Protocol, PipeNameIsEighteenCharacters) {
    EXPECT_EQ(std::wstring(protocol::pipeName), L"\\\\.\\Pipe\\NamedPipe");
    // Each doubled backslash in the literal is one character: 2 + 1 + 1 + 4 + 1 + 9 = 18.
    EXPECT_EQ(std::wstring(protocol::pipeName).size(), 18u);
}

TEST(Protocol, RequestAndReplyTexts) {
    EXPECT_EQ(protocol::RequestText(0, 812), L"Message 0 from process 812");
    // The largest 32-bit values give the longest numbers, ten digits each, and must not come out
    // negative or cut short.
    EXPECT_EQ(protocol::RequestText(4294967295u, 4294967295u),
              L"Message 4294967295 from process 4294967295");
    EXPECT_EQ(protocol::ReplyText(4294967295u), L"Message answered by thread 4294967295");
    // 27 characters before the number, 10 digits and the NUL make 38 units of two bytes, so 76.
    EXPECT_EQ(protocol::WireSize(protocol::ReplyText(4294967295u)), 76u);
}

TEST(Protocol, FirstRequestOfProcess812Is54BytesEndingInOneNul) {
    const Bytes wire = protocol::EncodeWireText(protocol::RequestText(0, 812));
    // The text has 26 characters; with the NUL that is 27 units, or 54 bytes. Later checks index
    // into the bytes, so a wrong size has to end the test here.
    ASSERT_EQ(wire.size(), 54u);
    EXPECT_EQ(protocol::WireSize(protocol::RequestText(0, 812)), 54u);
    EXPECT_EQ(wire[0], 'M');
    EXPECT_EQ(wire[1], 0);
    EXPECT_EQ(wire[50], '2');
    EXPECT_EQ(wire[52], 0);
    EXPECT_EQ(wire[53], 0);
}

TEST(Protocol, EncodeIntoACallersBufferOnlyWhenItFits) {
    unsigned char buffer[16];
    // A fill value that the encoded text does not contain shows which bytes the calls left alone.
    std::fill(std::begin(buffer), std::end(buffer), 0xAA);
    // Four characters and the NUL need 10 bytes. With 9 the result is 0, not a shortened text.
    EXPECT_EQ(protocol::EncodeWireText(L"abcd", buffer, 9), 0u);
    EXPECT_EQ(buffer[0], 0xAA) << "wrote into a buffer that was too small";
    ASSERT_EQ(protocol::EncodeWireText(L"abcd", buffer, 10), 10u);
    EXPECT_EQ(Bytes(buffer, buffer + 10), Le({'a', 'b', 'c', 'd', 0}));
    EXPECT_EQ(buffer[10], 0xAA);
}

TEST(Protocol, DecodeTakesWholeCharactersUpToTheFirstNulWithinTheBytes) {
    struct Case {
        const char* name;
        Bytes bytes;
        size_t count;  // bytes the receiver got; the rest must not be read
        std::wstring expected;
    } cases[] = {
        {"text and NUL", Le({'h', 'i', 0}), 6, L"hi"},
        {"stops at first NUL", Le({'a', 0, 'b', 0}), 8, L"a"},
        {"no NUL", Le({'a', 'b'}), 4, L"ab"},
        {"odd last byte ignored", Le({'a', 'b'}), 3, L"a"},
        {"single byte", Le({'a'}), 1, L""},
        {"nothing", Le({'a'}), 0, L""},
        {"not past count", Le({'a', 'b', 'c', 0}), 4, L"ab"},
        {"empty text", Le({0, 'x'}), 4, L""},
        {"non-ASCII", Le({0xFC, 0x20AC, 0}), 6, L"\u00fc\u20ac"},
        {"lone low surrogate kept", Le({0xDC00, 'a', 0}), 6, {Unit(0xDC00), L'a'}},
        {"lone high surrogate kept", Le({'a', 0xD800, 'b', 0}), 8, {L'a', Unit(0xD800), L'b'}},
        {"high surrogate cut off by count", Le({0xD83D, 0xDE00}), 2, {Unit(0xD83D)}},
    };
    // The count of a case must not exceed its bytes, or the copied range would run past the
    // vector. For a count of 0 the copy is empty and its data() may be null.
    for (const Case& c : cases) {
        // Copy exactly count bytes so that a read past them is caught by ASan.
        const Bytes received(c.bytes.begin(), c.bytes.begin() + c.count);
        EXPECT_EQ(protocol::DecodeWireText(received.data(), received.size()), c.expected)
            << c.name;
    }
}

TEST(Protocol, DecodeWithALimitKeepsTheFirstCharactersAndCountsTheRest) {
    // With a 16-bit wchar_t a pair is two characters and is never split.
    const bool pairIsOne = sizeof(wchar_t) == 4;
    struct Case {
        const char* name;
        Bytes bytes;
        size_t count;
        size_t limit;
        std::wstring expected;
        // Counted in wchar_t characters after the shown part, up to the first NUL or the last
        // whole unit. For the pair at the limit, 32-bit characters show two of three and omit 1;
        // 16-bit ones show one of four and omit 3.
        size_t omitted;
    } cases[] = {
        {"shorter than the limit", Le({'a', 'b', 0}), 6, 5, L"ab", 0},
        {"exactly the limit", Le({'a', 'b', 'c'}), 6, 3, L"abc", 0},
        {"the rest counted up to the NUL", Le({'a', 'b', 'c', 'd', 0, 'e'}), 12, 2, L"ab", 2},
        {"the rest counted within count", Le({'a', 'b', 'c', 'd'}), 6, 1, L"a", 2},
        {"odd last byte is no character", Le({'a', 'b', 'c'}), 5, 1, L"a", 1},
        {"limit zero", Le({'a', 'b'}), 4, 0, L"", 2},
        // With 16-bit units the pair does not fit, and the b after it, which
        // would, is not taken either: the shown part is one piece.
        {"pair at the limit", Le({'a', 0xD83D, 0xDE00, 'b'}), 8, 2,
         pairIsOne ? std::wstring(L"a\U0001F600") : std::wstring(L"a"), pairIsOne ? 1u : 3u},
    };
    for (const Case& c : cases) {
        const Bytes received(c.bytes.begin(), c.bytes.begin() + c.count);
        // Starts at a value no case expects, so a call that leaves it unset fails even where 0 is
        // right.
        size_t omitted = 12345;
        EXPECT_EQ(protocol::DecodeWireText(received.data(), received.size(), c.limit, omitted),
                  c.expected)
            << c.name;
        EXPECT_EQ(omitted, c.omitted) << c.name;
    }

    // A long text: the first part exactly as the whole decode gives it.
    Bytes wire;
    for (unsigned i = 0; i < 100000; ++i) {
        // Repeating digits hold no NUL, so only the size ends the text, and a part starting at the
        // wrong digit would differ.
        wire.push_back(static_cast<unsigned char>('0' + i % 10));
        wire.push_back(0);
    }
    const std::wstring whole = protocol::DecodeWireText(wire.data(), wire.size());
    size_t omitted = 0;
    EXPECT_EQ(protocol::DecodeWireText(wire.data(), wire.size(), 1024, omitted), whole.substr(0, 1024));
    EXPECT_EQ(omitted, 100000u - 1024u);
}

TEST(Protocol, CharacterAboveBmpTravelsAsASurrogatePair) {
    const std::wstring text = std::wstring(L"a") + L"\U0001F600" + L"b";
    const Bytes wire = protocol::EncodeWireText(text);
    // 0x1F600 less 0x10000 is 0xF600: its upper bits 0x3D give 0xD83D, its low ten bits 0x200 give
    // 0xDE00.
    EXPECT_EQ(wire, Le({'a', 0xD83D, 0xDE00, 'b', 0}));
    // Counts units, not characters: four and the NUL, even where wchar_t is 32 bits wide and the
    // text has only three characters.
    EXPECT_EQ(protocol::WireSize(text), 10u);
    EXPECT_EQ(protocol::DecodeWireText(wire.data(), wire.size()), text);
}

TEST(Protocol, PairOfSurrogateUnitsInATextTravelsUnchanged) {
    const std::wstring units = {Unit(0xD83D), Unit(0xDE00)};
    const Bytes wire = protocol::EncodeWireText(units);
    EXPECT_EQ(wire, Le({0xD83D, 0xDE00, 0}));
    // Decoded, it is one character again where wchar_t holds UTF-32.
    EXPECT_EQ(protocol::DecodeWireText(wire.data(), wire.size()), std::wstring(L"\U0001F600"));
}

}  // namespace
