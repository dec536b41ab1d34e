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
        bytes.push_back(static_cast<unsigned char>(u & 0xFF));
        bytes.push_back(static_cast<unsigned char>(u >> 8));
    }
    return bytes;
}

TEST(Protocol, PipeNameIsEighteenCharacters) {
    EXPECT_EQ(std::wstring(protocol::pipeName), L"\\\\.\\Pipe\\NamedPipe");
    EXPECT_EQ(std::wstring(protocol::pipeName).size(), 18u);
}

TEST(Protocol, RequestAndReplyTexts) {
    EXPECT_EQ(protocol::RequestText(0, 812), L"Message 0 from process 812");
    EXPECT_EQ(protocol::RequestText(4294967295u, 4294967295u),
              L"Message 4294967295 from process 4294967295");
    EXPECT_EQ(protocol::ReplyText(4294967295u), L"Message answered by thread 4294967295");
    EXPECT_EQ(protocol::WireSize(protocol::ReplyText(4294967295u)), 76u);
}

TEST(Protocol, FirstRequestOfProcess812Is54BytesEndingInOneNul) {
    const Bytes wire = protocol::EncodeWireText(protocol::RequestText(0, 812));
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
    std::fill(std::begin(buffer), std::end(buffer), 0xAA);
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
    for (const Case& c : cases) {
        // Copy exactly count bytes so that a read past them is caught by ASan.
        const Bytes received(c.bytes.begin(), c.bytes.begin() + c.count);
        EXPECT_EQ(protocol::DecodeWireText(received.data(), received.size()), c.expected)
            << c.name;
    }
}

TEST(Protocol, CharacterAboveBmpTravelsAsASurrogatePair) {
    const std::wstring text = std::wstring(L"a") + L"\U0001F600" + L"b";
    const Bytes wire = protocol::EncodeWireText(text);
    EXPECT_EQ(wire, Le({'a', 0xD83D, 0xDE00, 'b', 0}));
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
