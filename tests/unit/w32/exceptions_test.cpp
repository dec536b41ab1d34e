// The texts and codes of ExWin32Error, and the last error around them.
#include "w32/handles.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using w32::ExWin32Error;

TEST(ExWin32Error, TextsOfTheThreeForms) {
    struct Case {
        DWORD code;
        // A function instead of a ready object, so that the exception is built after SetLastError
        // and picks up the case's code.
        ExWin32Error (*make)();
        const char* expected;
    } cases[] = {
        {5, [] { return ExWin32Error(); }, "Function returned error code: 5."},
        {6, [] { return ExWin32Error("CEvent::SetEvent()"); },
         "Function returned error code: 6. CEvent::SetEvent()"},
        {2, [] { return ExWin32Error(std::wstring(L"CreateFileW \\\\.\\Pipe\\NamedPipe")); },
         "Function returned error code: 2. CreateFileW \\\\.\\Pipe\\NamedPipe"},
        {4294967295u, [] { return ExWin32Error(); }, "Function returned error code: 4294967295."},
        {0, [] { return ExWin32Error(std::string()); }, "Function returned error code: 0. "},
    };
    // The default form ends at the full stop, while an empty text still adds the separating space.
    // 4294967295 shows that the code is printed unsigned.
    for (const Case& c : cases) {
        ::SetLastError(c.code);
        // The constructor reads the thread's last error, so nothing that could change it may come
        // between SetLastError and this line.
        const ExWin32Error e = c.make();
        EXPECT_EQ(e.GetErrorCode(), c.code);
        EXPECT_STREQ(e.what(), c.expected);
        EXPECT_EQ(::GetLastError(), c.code) << "building the text changed the last error";
    }
}

TEST(ExWin32Error, WideTextBecomesUtf8) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    const ExWin32Error e(std::wstring(L"CreateFileW \\\\.\\pipe\\Gr\u00fc\u00dfe\U0001F600"));
    EXPECT_STREQ(e.what(),
                 "Function returned error code: 5. CreateFileW \\\\.\\pipe\\Gr\xc3\xbc\xc3\x9f"
                 "e\xf0\x9f\x98\x80");
}

TEST(ExWin32Error, WideTextStopsAtItsFirstNul) {
    ::SetLastError(ERROR_BROKEN_PIPE);
    // The explicit length keeps the NUL inside the string: 4 characters, the NUL and 7 more make
    // 12. The text still ends after "Read".
    const ExWin32Error e(std::wstring(L"Read\0 hidden", 12));
    EXPECT_STREQ(e.what(), "Function returned error code: 109. Read");
}

TEST(ExWin32Error, UnconvertibleWideTextThrowsRangeErrorAndKeepsTheLastError) {
    ::SetLastError(ERROR_PIPE_BUSY);
    // 0xD83D needs a low surrogate after it and gets 'b', so no UTF-8 exists for it. Here that is
    // an error, whereas WriteWideLine puts in a replacement character.
    const std::wstring broken = {L'a', static_cast<wchar_t>(0xD83D), L'b'};
    try {
        ExWin32Error e(broken);
        FAIL() << "constructed: " << e.what();
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "bad conversion");
    }
    // The caller's error code has to survive even when the constructor itself throws.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
}

TEST(ExWin32Error, IsCaughtAsStdExceptionAndCopiesKeepTextAndCode) {
    ::SetLastError(ERROR_NO_DATA);
    try {
        throw ExWin32Error("CNamedPipeWorker::SendReturnMessage WriteFile");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(),
                     "Function returned error code: 232. CNamedPipeWorker::SendReturnMessage "
                     "WriteFile");
        // The code is reachable from a std::exception through Win32Exception, the type that
        // carries GetErrorCode.
        const auto* win32 = dynamic_cast<const w32::Win32Exception*>(&e);
        ASSERT_NE(win32, nullptr);
        const w32::Win32Exception copy = *win32;
        EXPECT_EQ(copy.GetErrorCode(), static_cast<DWORD>(ERROR_NO_DATA));
        // Compares the characters, not the pointers, so the copy may hold its text in storage of
        // its own.
        EXPECT_STREQ(copy.what(), e.what());
    }
}

// Unlike ExWin32Error, this type adds no error code or prefix to the message.
TEST(AppException, WhatIsTheMessageUnchanged) {
    const w32::AppException e("CNamedPipeWorker::AddClientConnection no more empty slots");
    EXPECT_STREQ(e.what(), "CNamedPipeWorker::AddClientConnection no more empty slots");
}

}  // namespace
