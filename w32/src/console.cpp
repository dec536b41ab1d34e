// Console output of both widths on the one narrow standard output.
//
// A platform's own wide stream cannot be trusted with it: glibc fixes stdout's
// orientation at its first use, so a narrow and a wide stream both synced
// with stdio silently lose one side; the Windows C runtime's wide stream fails
// on a character outside the C locale and drops the rest of the line, line end
// included. So std::cout stays synced with stdio (safe from several threads,
// as the standard promises for synced streams), and std::wcout gets a buffer
// of its own that turns wide text into UTF-8 and writes it to the same stdout.
#include "w32/console.h"
#include "w32/utf8.h"

#include "utf8/utf8.h"
#include "console_queue.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>

namespace w32 {

namespace {

// Holds nothing back but a high surrogate whose partner may come with the
// next write, so wide and narrow output stay in the order they were written.
class CUtf8StdoutBuffer : public std::wstreambuf {
protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return traits_type::not_eof(ch);
        }
        const wchar_t c = traits_type::to_char_type(ch);
        return Emit(&c, 1) ? ch : traits_type::eof();
    }

    std::streamsize xsputn(const wchar_t* s, std::streamsize n) override {
        return Emit(s, static_cast<size_t>(n)) ? n : 0;
    }

    int sync() override {
        std::lock_guard<std::mutex> guard(lock);
        bool ok = true;
        if (pendingHigh != 0) {
            // Its partner never came: show that something was there.
            ok = WriteUtf8(&pendingHigh, 1);
            pendingHigh = 0;
        }
        return (std::fflush(stdout) == 0 && ok) ? 0 : -1;
    }

private:
    bool Emit(const wchar_t* s, size_t n) {
        std::lock_guard<std::mutex> guard(lock);
        std::wstring text;
        if (pendingHigh != 0) {
            text += pendingHigh;
            pendingHigh = 0;
        }
        text.append(s, n);
        if (!text.empty() && utf8::IsHighSurrogate(static_cast<char32_t>(text.back()))) {
            pendingHigh = text.back();
            text.pop_back();
        }
        return WriteUtf8(text.data(), text.size());
    }

    static bool WriteUtf8(const wchar_t* s, size_t n) {
        const std::string bytes = Utf16ToUtf8Lossy(s, n);
        return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
    }

    std::mutex lock;
    wchar_t pendingHigh = 0;
};

}  // namespace

void PrepareConsole() {
    // Never destroyed: a thread may still write a line while the process exits.
    static CUtf8StdoutBuffer* const buffer = new CUtf8StdoutBuffer;
    std::wcout.rdbuf(buffer);
}

void WriteWideLine(const std::wstring& text) {
    const std::wstring line = text + L'\n';
    // The bytes the wide stream would write: a whole line holds no surrogate back.
    if (QueueConsoleText(Utf16ToUtf8Lossy(line.data(), line.size()))) {
        return;
    }
    std::wcout << line;
    std::wcout.flush();
    std::wcout.clear();
}

void WriteLine(const std::string& text) {
    WriteText(text + '\n');
}

void WriteText(const std::string& text) {
    if (QueueConsoleText(text)) {
        return;
    }
    std::cout << text;
    std::cout.flush();
    std::cout.clear();
}

}  // namespace w32
