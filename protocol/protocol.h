// The pipe protocol shared by ashgrove and birchwick: the name, the fixed
// sizes, the request and reply texts, and the one conversion between a text
// and its wire bytes (UTF-16LE followed by one NUL character).
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace protocol {

extern const wchar_t* const pipeName;  // \\.\Pipe\NamedPipe

constexpr DWORD maxInstances = 10;
constexpr DWORD outBufferSize = 256;
constexpr DWORD inBufferSize = 256;
constexpr DWORD slotBufferSize = 256;     // server's request and reply buffers
constexpr DWORD clientReadSize = 2048;    // client's one read per reply
constexpr DWORD handlerDelayMs = 1000;    // every request is answered after this
constexpr DWORD retryPauseMs = 1000;      // pause while all instances are busy
constexpr DWORD ioTimeoutMs = 5000;       // a pool thread gives up a reply not taken within this
// The rest of a long request must come at this average pace over each
// window of ioTimeoutMs (a local client sends gigabytes a second), or the
// connection is dropped: a trickle must not hold a pool thread for long.
constexpr DWORD minRestBytesPerSecond = 1024 * 1024;
// The longest request the server takes: far above any birchwick sends, and
// one per pool thread far below what harms the machine.
constexpr DWORD maxRequestSize = 256 * 1024 * 1024;

// "Message <counter> from process <processId>"
std::wstring RequestText(DWORD counter, DWORD processId);
// "Message answered by thread <threadId>"
std::wstring ReplyText(DWORD threadId);

// Where wchar_t holds UTF-32, a character above U+FFFF travels as a surrogate
// pair and a pair received becomes one character again; an unpaired surrogate
// is kept as the unit it is, and a value that is no code point is sent as
// U+FFFD. With a 16-bit wchar_t the units travel as they are.

// Bytes a text takes on the wire: 2 x (UTF-16 units + 1).
size_t WireSize(const std::wstring& text);
// Writes the text and its NUL as UTF-16LE into out; returns the bytes written,
// or 0 (writing nothing) when they do not fit in capacity.
size_t EncodeWireText(const std::wstring& text, unsigned char* out, size_t capacity);
std::vector<unsigned char> EncodeWireText(const std::wstring& text);
// The text up to the first NUL character within count bytes; whole
// characters only (an odd last byte is ignored), never past count.
std::wstring DecodeWireText(const unsigned char* bytes, size_t count);
// The same text cut after its first maxCharacters characters (characters as
// this platform's wide strings hold them; a surrogate pair is never split):
// omitted is set to the number of characters left out, which are counted
// without being built, so that a long message costs no copy of its size.
std::wstring DecodeWireText(const unsigned char* bytes, size_t count, size_t maxCharacters,
                            size_t& omitted);

}  // namespace protocol
