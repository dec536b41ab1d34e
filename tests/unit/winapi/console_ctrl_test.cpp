// Console control events from the terminal's signals: which handler is asked,
// on which thread, and what happens when none takes the event.
#include <windows.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What the handlers saw, in the order they were called.
struct Calls {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> seen;
    DWORD thread = 0;

    void Add(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(call);
        thread = GetCurrentThreadId();
        changed.notify_all();
    }

    // The calls once count of them have come (or what came within the bound).
    std::vector<std::string> Await(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return seen.size() >= count; });
        return seen;
    }

    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> all;
        all.swap(seen);
        return all;
    }
};

Calls calls;

BOOL WINAPI First(DWORD event) {
    calls.Add("first " + std::to_string(event));
    return TRUE;
}

BOOL WINAPI Second(DWORD event) {
    calls.Add("second " + std::to_string(event));
    return FALSE;
}

BOOL WINAPI Last(DWORD event) {
    calls.Add("last " + std::to_string(event));
    return FALSE;
}

BOOL WINAPI Marker(DWORD event) {
    calls.Add("marker " + std::to_string(event));
    return TRUE;
}

// For the tests whose process ends: stderr is what they leave behind.
BOOL WINAPI Declines(DWORD event) {
    std::fprintf(stderr, "declined %u\n", static_cast<unsigned>(event));
    return FALSE;
}

BOOL WINAPI Takes(DWORD event) {
    std::fprintf(stderr, "taken %u\n", static_cast<unsigned>(event));
    return TRUE;
}

// Registered for one test; removed again, whatever the test found.
class CRegistered {
public:
    explicit CRegistered(PHANDLER_ROUTINE routine) : routine(routine) {
        EXPECT_TRUE(SetConsoleCtrlHandler(routine, TRUE));
    }
    ~CRegistered() { SetConsoleCtrlHandler(routine, FALSE); }

private:
    PHANDLER_ROUTINE routine;
};

void Signal(int number) {
    ASSERT_EQ(::kill(::getpid(), number), 0);
}

TEST(ConsoleCtrl, EachSignalArrivesAsItsEventOnAThreadOfItsOwn) {
    CRegistered marker(Marker);
    struct Case {
        int number;
        DWORD event;
    } cases[] = {{SIGINT, CTRL_C_EVENT}, {SIGQUIT, CTRL_BREAK_EVENT}};
    for (const Case& c : cases) {
        Signal(c.number);
        EXPECT_EQ(calls.Await(1), std::vector<std::string>{"marker " + std::to_string(c.event)});
        calls.Take();
        EXPECT_NE(calls.thread, GetCurrentThreadId());
    }
}

TEST(ConsoleCtrl, LastAddedIsAskedFirstAndFalsePassesOn) {
    CRegistered first(First);
    CRegistered second(Second);
    CRegistered last(Last);
    Signal(SIGINT);
    EXPECT_EQ(calls.Await(3), (std::vector<std::string>{"last 0", "second 0", "first 0"}));
    // A marker added later takes the event first and keeps it from the others.
    {
        CRegistered marker(Marker);
        Signal(SIGQUIT);
        calls.Await(4);
        ::usleep(200 * 1000);  // room for a wrongly asked handler to show up
        EXPECT_EQ(calls.Take(), (std::vector<std::string>{"last 0", "second 0", "first 0", "marker 1"}));
    }
}

TEST(ConsoleCtrl, RemovalTakesOneRegistrationAndFailsForAnUnknownRoutine) {
    CRegistered marker(Marker);
    ASSERT_TRUE(SetConsoleCtrlHandler(Last, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(Last, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(Last, FALSE));
    Signal(SIGINT);
    EXPECT_EQ(calls.Await(2), (std::vector<std::string>{"last 0", "marker 0"}));
    calls.Take();
    ASSERT_TRUE(SetConsoleCtrlHandler(Last, FALSE));
    SetLastError(0);
    EXPECT_FALSE(SetConsoleCtrlHandler(Last, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(ConsoleCtrl, IgnoringCtrlCLeavesCtrlBreak) {
    CRegistered marker(Marker);
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
    Signal(SIGINT);
    Signal(SIGQUIT);
    EXPECT_EQ(calls.Await(1), std::vector<std::string>{"marker 1"});
    ::usleep(200 * 1000);
    EXPECT_EQ(calls.Take(), std::vector<std::string>{"marker 1"});
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
    Signal(SIGINT);
    EXPECT_EQ(calls.Await(1), std::vector<std::string>{"marker 0"});
    calls.Take();
}

// With no handler that takes the event the process ends, by the signal, as a
// shell expects of an interrupted program; the handlers were asked first.
TEST(ConsoleCtrlDeathTest, AnEventNobodyTakesEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetConsoleCtrlHandler(Declines, TRUE);
            ::kill(::getpid(), SIGINT);
            ::sleep(20);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "declined 0");
}

// A closed console or a shutdown ends the process also when a handler took
// the event: the handler had its chance to clean up.
TEST(ConsoleCtrlDeathTest, CloseAndShutdownEndTheProcessAfterTheHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int number;
        const char* taken;
    } cases[] = {{SIGHUP, "taken 2"}, {SIGTERM, "taken 6"}};
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                SetConsoleCtrlHandler(Takes, TRUE);
                ::kill(::getpid(), c.number);
                ::sleep(20);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(c.number), c.taken);
    }
}

TEST(ConsoleCtrlDeathTest, ExitProcessWritesWhatStdioHoldsAndEndsWithTheCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static char buffer[256];
            std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
            std::fputs("held back", stderr);
            ExitProcess(7);
        },
        ::testing::ExitedWithCode(7), "held back");
}

}  // namespace
