// The worker pool over real pipe pairs, with a handler that records what it
// was given: whole requests of any size, slot release and reuse, the slot
// limit, parallel threads, stopping, and a thread that ends through a failure.
#include "named_pipe_worker.h"

#include "pipe_client.h"
#include "pool_faults.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace server_test;
using Clock = std::chrono::steady_clock;
using w32::CHandle;
using w32::CIOBuffer;

struct Seen {
    DWORD byteCount;
    uint64_t size;  // of the request buffer the handler was given
    std::wstring text;
    DWORD threadId;
};

// The context of RecordingHandler.
struct CRecorder {
    DWORD delayMs = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Seen> seen;

    bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, timeout, [&] { return seen.size() >= count; });
    }
    std::vector<Seen> Snapshot() {
        std::lock_guard<std::mutex> hold(lock);
        return seen;
    }
};

// Replies "re:" + the text (its length for long ones); "silent" gets no
// reply and "throw" makes the handler fail.
void RecordingHandler(void* context, CHandle&, CIOBuffer& request, CIOBuffer& reply) {
    CRecorder& recorder = *static_cast<CRecorder*>(context);
    const std::wstring text = protocol::DecodeWireText(request.data, request.byteCount);
    {
        std::lock_guard<std::mutex> hold(recorder.lock);
        recorder.seen.push_back({request.byteCount, request.size, text, ::GetCurrentThreadId()});
    }
    recorder.changed.notify_all();
    if (recorder.delayMs != 0) {
        ::Sleep(recorder.delayMs);
    }
    if (text == L"throw") {
        throw w32::AppException("RecordingHandler refuses");
    }
    if (text == L"silent") {
        reply.byteCount = 0;
        return;
    }
    const std::wstring answer = L"re:" + (text.size() <= 50 ? text : std::to_wstring(text.size()));
    reply.byteCount = static_cast<DWORD>(protocol::EncodeWireText(answer, reply.data, reply.size));
}

class WorkerPool : public ::testing::Test {
protected:
    // A new connection handed to the pool; the pool owns the server end.
    std::unique_ptr<ConnectedPair> Connect(const std::string& suffix = "") {
        auto pair = std::make_unique<ConnectedPair>(TestPipeName(suffix));
        pool.AddClientConnection(pair->server);
        pair->server.Close();
        return pair;
    }

    bool WaitForSlotState(DWORD index, bool taken) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (pool.SlotTaken(index) != taken) {
            if (Clock::now() > deadline) {
                return false;
            }
            ::Sleep(10);
        }
        return true;
    }

    CRecorder recorder;
    CNamedPipeWorker pool{RecordingHandler, &recorder};
};

Bytes WireOf(const std::wstring& text) {
    return protocol::EncodeWireText(text);
}

TEST_F(WorkerPool, RequestsOfEverySizeReachTheHandlerWholeAndInOrder) {
    struct Case {
        const char* name;
        Bytes message;
        std::wstring text;
        uint64_t bufferSize;
    };
    const std::wstring request54 = L"Message 0 from process 812";
    const Case cases[] = {
        {"54 bytes", WireOf(request54), request54, 256},
        {"exactly the buffer", WireOf(std::wstring(127, L'a')), std::wstring(127, L'a'), 256},
        {"600 bytes", WireOf(std::wstring(299, L'b')), std::wstring(299, L'b'), 600},
        // After the long one: the buffer is back to 256 bytes.
        {"zero-length message", {}, L"", 256},
        {"100000 bytes", WireOf(std::wstring(49999, L'c')), std::wstring(49999, L'c'), 100000},
        // The rest is read in pieces: exactly one, and two with one byte more.
        {"256 + one piece", WireOf(std::wstring(32895, L'd')), std::wstring(32895, L'd'),
         256 + CNamedPipeWorker::restChunkSize},
        {"256 + two pieces + 2", WireOf(std::wstring(65664, L'e')), std::wstring(65664, L'e'),
         256 + 2 * CNamedPipeWorker::restChunkSize + 2},
        {"odd count, no NUL", {'A', 0, 'B', 0, 'C'}, L"AB", 256},
        {"short after long", WireOf(L"after"), L"after", 256},
    };
    auto pair = Connect();
    for (const Case& c : cases) {
        ASSERT_EQ(pair->client.Write(c.message), static_cast<DWORD>(ERROR_SUCCESS)) << c.name;
        const std::wstring expectedReply =
            L"re:" + (c.text.size() <= 50 ? c.text : std::to_wstring(c.text.size()));
        EXPECT_EQ(pair->client.ReadText(), expectedReply) << c.name;
    }
    const std::vector<Seen> seen = recorder.Snapshot();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].byteCount, cases[i].message.size()) << cases[i].name;
        EXPECT_EQ(seen[i].text, cases[i].text) << cases[i].name;
        EXPECT_EQ(seen[i].size, cases[i].bufferSize) << cases[i].name;
    }
}

TEST_F(WorkerPool, BackToBackRequestsAreAnsweredOneByOneInOrder) {
    // Long ones are waiting in the pipe when the slot's next read starts, so
    // that read completes at once with ERROR_MORE_DATA.
    const std::wstring texts[] = {
        protocol::RequestText(0, 812), protocol::RequestText(1, 812),
        std::wstring(299, L'x'),       std::wstring(400, L'y'),
        std::wstring(299, L'z'),       protocol::RequestText(2, 812),
    };
    auto pair = Connect();
    for (const std::wstring& text : texts) {
        ASSERT_EQ(pair->client.WriteText(text), static_cast<DWORD>(ERROR_SUCCESS));
    }
    for (const std::wstring& text : texts) {
        EXPECT_EQ(pair->client.ReadText(),
                  L"re:" + (text.size() <= 50 ? text : std::to_wstring(text.size())));
    }
    EXPECT_EQ(recorder.Snapshot().size(), std::size(texts));
}

TEST_F(WorkerPool, ReplyOfNoBytesSendsNothingAndTheSlotReadsOn) {
    auto pair = Connect();
    ASSERT_EQ(pair->client.WriteText(L"silent"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(pair->client.WriteText(L"next"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(pair->client.ReadText(), L"re:next");
    EXPECT_EQ(recorder.Snapshot().size(), 2u);
}

TEST_F(WorkerPool, FailedHandlerReleasesOnlyItsSlot) {
    auto failing = Connect("_a");
    auto other = Connect("_b");
    ASSERT_EQ(failing->client.WriteText(L"throw"), static_cast<DWORD>(ERROR_SUCCESS));
    const ReadResult r = failing->client.Read();
    EXPECT_NE(r.error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(r.error, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(WaitForSlotState(0, false));
    EXPECT_TRUE(pool.SlotTaken(1));
    ASSERT_EQ(other->client.WriteText(L"still here"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(other->client.ReadText(), L"re:still here");
}

// A released slot's cancelled read signals the slot's event, and a pool
// thread may take that signal only once the slot has its next client, whose
// read is pending: the thread waits again and the client is served.
TEST_F(WorkerPool, SignalWhileTheSlotsReadIsPendingLeavesTheClientServed) {
    auto pair = Connect();
    ASSERT_EQ(pair->client.WriteText(L"first"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(pair->client.ReadText(), L"re:first");
    ::Sleep(100);  // the slot's next read begins after the reply
    // Signalled until a pool thread has taken it: a signal still there is
    // taken back here and given again.
    const HANDLE event = pool.connections[0].event.Get();
    bool takenByPool = false;
    for (const auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
        ASSERT_TRUE(::SetEvent(event));
        ::Sleep(20);
        if (::WaitForSingleObject(event, 0) == WAIT_TIMEOUT) {
            takenByPool = true;
            break;
        }
    }
    ASSERT_TRUE(takenByPool);
    ::Sleep(100);  // what the thread does with it
    EXPECT_TRUE(pool.SlotTaken(0));
    ASSERT_EQ(pair->client.WriteText(L"second"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(pair->client.ReadText(), L"re:second");
    EXPECT_EQ(recorder.Snapshot().size(), 2u);
}

TEST_F(WorkerPool, DepartedClientFreesItsSlotForTheNextConnection) {
    auto first = Connect("_a");
    auto second = Connect("_b");
    first->client.Close();
    ASSERT_TRUE(WaitForSlotState(0, false));
    auto third = Connect("_c");
    EXPECT_TRUE(pool.SlotTaken(0));  // the lowest free slot
    ASSERT_EQ(third->client.WriteText(L"new"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(third->client.ReadText(), L"re:new");
    ASSERT_EQ(second->client.WriteText(L"old"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(second->client.ReadText(), L"re:old");
}

TEST_F(WorkerPool, ClientGoneDuringTheHandlerReleasesTheSlot) {
    recorder.delayMs = 300;
    auto pair = Connect();
    ASSERT_EQ(pair->client.WriteText(L"bye"), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(recorder.WaitForCount(1));
    pair->client.Close();
    EXPECT_TRUE(WaitForSlotState(0, false));
}

TEST_F(WorkerPool, ReleasedSlotsBuffersGoBackToTheirDefaultSizeAtOnce) {
    recorder.delayMs = 300;
    auto pair = Connect();
    ASSERT_EQ(pair->client.Write(WireOf(std::wstring(49999, L'c'))),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(recorder.WaitForCount(1));
    EXPECT_EQ(recorder.Snapshot()[0].size, 100000u);
    // Gone before its reply: the slot is released, and nobody reads into it again.
    pair->client.Close();
    ASSERT_TRUE(WaitForSlotState(0, false));
    EXPECT_EQ(pool.connections[0].request.size, protocol::slotBufferSize);
    EXPECT_EQ(pool.connections[0].reply.size, protocol::slotBufferSize);
}

TEST_F(WorkerPool, SixtyFourthConnectionFindsNoSlot) {
    std::vector<std::unique_ptr<ConnectedPair>> pairs;
    for (DWORD i = 0; i < CNamedPipeWorker::slotCount; ++i) {
        pairs.push_back(Connect());
    }
    ConnectedPair extra(TestPipeName(""));
    try {
        pool.AddClientConnection(extra.server);
        FAIL() << "a 64th connection was accepted";
    } catch (const w32::AppException& e) {
        EXPECT_STREQ(e.what(), "CNamedPipeWorker::AddClientConnection no more empty slots");
    }
    // The last slot, at the top of the shared wait, is served like the first.
    ASSERT_EQ(pairs.back()->client.WriteText(L"last"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(pairs.back()->client.ReadText(), L"re:last");
}

TEST_F(WorkerPool, FourThreadsServeFourClientsAtOnceAndTheFifthWaits) {
    recorder.delayMs = 1000;
    std::vector<std::unique_ptr<ConnectedPair>> pairs;
    for (int i = 0; i < 5; ++i) {
        pairs.push_back(Connect());
    }
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(pairs[i]->client.WriteText(L"client " + std::to_wstring(i)),
                  static_cast<DWORD>(ERROR_SUCCESS));
    }
    std::vector<std::chrono::milliseconds> elapsed;
    for (auto& pair : pairs) {
        EXPECT_EQ(pair->client.Read().error, static_cast<DWORD>(ERROR_SUCCESS));
        elapsed.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    }
    const std::vector<Seen> seen = recorder.Snapshot();
    ASSERT_EQ(seen.size(), 5u);
    std::set<DWORD> firstFour;
    for (int i = 0; i < 4; ++i) {
        firstFour.insert(seen[i].threadId);
    }
    EXPECT_EQ(firstFour.size(), 4u);
    // The client served last waited for a thread to come free.
    const int last = std::stoi(seen[4].text.substr(7));
    EXPECT_GE(elapsed[last].count(), 2000);
    for (const auto& e : elapsed) {
        EXPECT_GE(e.count(), 1000);
    }
}

TEST_F(WorkerPool, StopLetsBusyThreadsFinishTheirReplies) {
    recorder.delayMs = 300;
    std::vector<std::unique_ptr<ConnectedPair>> pairs;
    for (int i = 0; i < 4; ++i) {
        pairs.push_back(Connect());
        ASSERT_EQ(pairs.back()->client.WriteText(L"busy"), static_cast<DWORD>(ERROR_SUCCESS));
    }
    ASSERT_TRUE(recorder.WaitForCount(4));
    pool.stopEvent.SetEvent();
    pool.WaitUntilFinished();
    for (auto& pair : pairs) {
        EXPECT_EQ(pair->client.ReadText(), L"re:busy");
    }
    // Stopped: a request now stays unanswered, its slot keeps its pipe.
    ASSERT_EQ(pairs[0]->client.WriteText(L"late"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(pairs[0]->client.Read(200).error, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(pool.SlotTaken(0));
    EXPECT_FALSE(pool.Failed());
}

// The pool's own wait failing for real (a slot's handle gone bad) or coming
// back abandoned, and RevertToSelf failing after a request: the thread writes
// the failed call's line, every other thread ends with it without a stop from
// outside, and the pool keeps the failure.
TEST(WorkerPoolFailure, ThreadEndedByAFailureReportsItAndStopsThePool) {
    using pool_faults::Fault;
    struct Case {
        const char* name;
        Fault fault;
        const char* line;
        bool handled;  // the request reached the handler (and got no reply)
    };
    const Case cases[] = {
        {"wait fails", Fault::invalidSlotHandle,
         "Function returned error code: 6. CNamedPipeWorker::WorkerThreadFunc "
         "WaitForMultipleObjects\n",
         false},
        {"wait abandoned", Fault::abandonedSlot,
         "Function returned error code: 735. CNamedPipeWorker::WorkerThreadFunc "
         "WaitForMultipleObjects\n",
         false},
        {"RevertToSelf fails", Fault::revertFails,
         "Function returned error code: 5. CNamedPipeWorker::WorkerThreadFunc RevertToSelf\n",
         true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool_faults::CStdoutCapture console;
        CRecorder recorder;
        // Armed before the pool starts: a wait fault is then met by the first
        // thread to wait, before any request.
        pool_faults::armed = c.fault;
        CNamedPipeWorker pool(RecordingHandler, &recorder);
        ConnectedPair pair(TestPipeName("_" + std::to_string(round++)));
        pool.AddClientConnection(pair.server);
        pair.server.Close();
        ASSERT_EQ(pair.client.WriteText(L"request"), static_cast<DWORD>(ERROR_SUCCESS));

        HANDLE threads[CNamedPipeWorker::maxThreads];
        for (DWORD i = 0; i < pool.threadCount; ++i) {
            threads[i] = pool.threads[i].Get();
        }
        EXPECT_EQ(::WaitForMultipleObjects(pool.threadCount, threads, TRUE, 10000),
                  static_cast<DWORD>(WAIT_OBJECT_0))
            << "the pool went on after the failure";
        EXPECT_TRUE(pool.Failed());
        EXPECT_EQ(console.lines(), c.line);
        EXPECT_EQ(pool_faults::armed.load(), Fault::none) << "the fault was never met";
        if (c.handled) {
            EXPECT_EQ(recorder.Snapshot().size(), 1u);
            EXPECT_EQ(pair.client.Read(200).error, static_cast<DWORD>(WAIT_TIMEOUT));
        }
        pool_faults::armed = Fault::none;
    }
}

TEST(GrownRequestSize, SumMustFitInThirtyTwoBits) {
    struct Case {
        uint64_t size;
        DWORD left;
        bool fits;
        DWORD expected;
    } cases[] = {
        {256, 344, true, 600},
        {256, 0, true, 256},
        {256, 0xFFFFFEFFu, true, 0xFFFFFFFFu},
        {256, 0xFFFFFF00u, false, 0},
        {0xFFFFFFFFu, 1, false, 0},
        {0x100000000ull, 0, false, 0},
    };
    for (const Case& c : cases) {
        if (c.fits) {
            EXPECT_EQ(GrownRequestSize(c.size, c.left), c.expected) << c.size << "+" << c.left;
        } else {
            EXPECT_THROW(GrownRequestSize(c.size, c.left), w32::AppException)
                << c.size << "+" << c.left;
        }
    }
}

}  // namespace
