// ashgrove under N clients of M requests each.
#include "system_bench.h"

#include "bench_error.h"
#include "child_process.h"
#include "pipe_ends.h"
#include "named_pipe_worker.h"
#include "pool_schedule.h"
#include "protocol.h"
#include "resident_memory.h"

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Runs the server as a child process, with one thread reading its console and one thread per
// client connection. The clients connect one by one, wait at a gate, and are released together;
// each then sends its whole batch and timestamps the replies. Once they are joined, the times
// become step lengths, a reply list and the input of a simulated pool schedule. Memory is sampled
// when idle, when connected and after the last reply. Success or not, the server is then told to
// quit, and a run counts only if it exited with 0 and logged every request.
constexpr int startTimeoutMs = 10000;
constexpr DWORD openTimeoutMs = 10000;
constexpr auto settle = std::chrono::milliseconds(300);

// Reads ashgrove's console on a thread of its own, so that its log lines
// never fill the pipe, and tells when serving started and how many
// requests it logged.
class CConsoleReader {
public:
    explicit CConsoleReader(CChildProcess& server)
        : server(server), thread([this] { ReadAll(); }) {}
    // Blocks until ReadAll returns, so the child's output has to end before this object can go.
    ~CConsoleReader() { thread.join(); }

    void WaitForServing() {
        std::unique_lock<std::mutex> hold(lock);
        // Either flag wakes the wait, so a server that dies early is reported at once instead of
        // after the full timeout. A server that served and then ended still passes here.
        if (!changed.wait_for(hold, std::chrono::milliseconds(startTimeoutMs),
                              [this] { return serving || ended; }) ||
            !serving) {
            throw BenchError("ashgrove did not start serving after s; it said: " + lastLine);
        }
    }
    // The number of requests logged, once the console has ended.
    unsigned LoggedAtEnd() {
        std::unique_lock<std::mutex> hold(lock);
        // Has no timeout: call it only after the server was told to quit, or it blocks for as long
        // as the console stays open.
        changed.wait(hold, [this] { return ended; });
        return logged;
    }

private:
    void ReadAll() {
        std::string line;
        try {
            // The blocking read runs without the lock, so waiters can look at the flags meanwhile;
            // the lock is held only while one line is evaluated.
            while (server.ReadLine(line, 600000)) {
                std::lock_guard<std::mutex> hold(lock);
                if (line.find("Starting server connections") != std::string::npos) {
                    serving = true;
                }
                if (line.find(" recieved: ") != std::string::npos) {
                    ++logged;
                }
                lastLine = line;
                changed.notify_all();
            }
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> hold(lock);
            // The read error takes the place of the last line and so reaches the message that
            // WaitForServing throws.
            lastLine = e.what();
        }
        std::lock_guard<std::mutex> hold(lock);
        // Set after a normal end and after a read error alike; without it LoggedAtEnd would wait
        // forever.
        ended = true;
        changed.notify_all();
    }

    CChildProcess& server;
    std::mutex lock;
    std::condition_variable changed;
    bool serving = false;
    bool ended = false;
    unsigned logged = 0;
    std::string lastLine;
    // Declared last because members are initialized in declaration order: ReadAll starts at once
    // and uses the lock, the condition and the flags above.
    std::thread thread;
};

struct Reply {
    Clock::time_point when;
    std::string serverThread;
};

// Sends requests back to back, each sent time into `sent`, then reads every reply.
std::vector<Reply> Converse(CPipeClient& client, unsigned requests, DWORD counter,
                            std::vector<Clock::time_point>& sent) {
    const DWORD processId = ::GetCurrentProcessId();
    // No reply is read until the whole batch is written, so the later requests are already waiting
    // when the server finishes an earlier one. The numbers run from counter to counter + requests
    // - 1.
    for (unsigned i = 0; i < requests; ++i) {
        const std::vector<unsigned char> bytes =
            protocol::EncodeWireText(protocol::RequestText(counter++, processId));
        client.Write(bytes.data(), static_cast<DWORD>(bytes.size()));
        sent.push_back(Clock::now());
    }
    const std::wstring expected = L"Message answered by thread ";
    unsigned char buffer[protocol::clientReadSize];
    std::vector<Reply> replies;
    for (unsigned i = 0; i < requests; ++i) {
        const DWORD received = client.Read(buffer, sizeof buffer);
        // Taken before decoding and checking, so that their cost stays out of the reply's time.
        const Clock::time_point when = Clock::now();
        const std::wstring text = protocol::DecodeWireText(buffer, received);
        // A reply shorter than the prefix also compares unequal, so the substr below never starts
        // past the end.
        if (text.compare(0, expected.size(), expected) != 0) {
            throw BenchError("unexpected reply from ashgrove");
        }
        const std::wstring id = text.substr(expected.size());
        replies.push_back({when, std::string(id.begin(), id.end())});
    }
    return replies;
}

}  // namespace

// A lower bound: the pool cannot beat an even split of all requests, rounded up, nor can one
// connection's requests overlap. With four threads, 5 clients of 3 requests give max(3, ceil(15 /
// 4)) = 4, and 2 clients of 10 give max(10, 5) = 10.
double SystemPackingSeconds(unsigned clients, unsigned requests) {
    const unsigned threads = CNamedPipeWorker::poolThreadCount;
    const unsigned perThread = (clients * requests + threads - 1) / threads;
    return static_cast<double>(std::max(requests, perThread));
}

SystemRun RunSystem(const std::string& ashgrovePath, unsigned clients, unsigned requests) {
    SystemRun run;
    run.packingSeconds = SystemPackingSeconds(clients, requests);

    CChildProcess server({ashgrovePath});
    CConsoleReader console(server);
    // Holds the first failure instead of letting it escape, so that the server is still told to
    // quit below.
    std::string failure;
    try {
        server.WriteInput("s");
        console.WaitForServing();
        std::this_thread::sleep_for(settle);
        run.residentIdle = ResidentBytes(server.Pid());

        std::vector<std::unique_ptr<CPipeClient>> connections;
        for (unsigned i = 0; i < clients; ++i) {
            connections.push_back(std::make_unique<CPipeClient>(protocol::pipeName, openTimeoutMs));
        }
        std::this_thread::sleep_for(settle);
        run.residentConnected = ResidentBytes(server.Pid());

        std::mutex lock;
        std::condition_variable changed;
        bool started = false;
        // Sized for all clients before any thread starts: each thread writes only its own element,
        // so these need no lock, and they are read after the joins.
        std::vector<std::vector<Reply>> replies(clients);
        std::vector<std::vector<Clock::time_point>> sent(clients);
        std::vector<std::string> errors(clients);
        std::vector<std::thread> threads;
        DWORD counter = 0;
        std::mutex counterLock;
        for (unsigned i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                {
                    std::unique_lock<std::mutex> hold(lock);
                    // Holds every client until all threads exist, which keeps thread creation out
                    // of the measured time.
                    changed.wait(hold, [&] { return started; });
                }
                try {
                    DWORD first = 0;
                    {
                        std::lock_guard<std::mutex> hold(counterLock);
                        first = counter;
                        // Reserves a block of numbers per client: with 3 requests each, the first
                        // to get the lock takes 0 to 2 and the next 3 to 5, whatever their index.
                        counter += requests;
                    }
                    replies[i] = Converse(*connections[i], requests, first, sent[i]);
                } catch (const std::exception& e) {
                    // An exception leaving a thread function would terminate the process, so its
                    // text is kept for the main thread to throw after the joins.
                    errors[i] = e.what();
                }
            });
        }
        // Read before the gate opens, so no send or reply time can come out negative.
        const Clock::time_point start = Clock::now();
        {
            std::lock_guard<std::mutex> hold(lock);
            started = true;
            changed.notify_all();
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (const std::string& error : errors) {
            if (!error.empty()) {
                throw BenchError("client: " + error);
            }
        }
        for (unsigned i = 0; i < clients; ++i) {
            for (size_t k = 1; k < replies[i].size(); ++k) {
                const double step =
                    std::chrono::duration<double>(replies[i][k].when - replies[i][k - 1].when).count();
                // Longer: the connection waited for a thread between the two.
                if (step < 1.5) {
                    // A step of 1.02 s is kept as service time; one of 2.0 s is dropped because it
                    // includes waiting.
                    run.stepSeconds.push_back(step);
                }
            }
            for (const Reply& reply : replies[i]) {
                const double after = std::chrono::duration<double>(reply.when - start).count();
                run.replies.push_back({i, after, reply.serverThread});
                run.seconds = std::max(run.seconds, after);
            }
        }
        // The server makes one instance at a time and the clients opened one
        // after the other, so client i holds slot i. A request arrives when
        // its client sent it, except that a client thread can be preempted
        // between its write and the time it takes: the clients the idle pool
        // took at once (first reply within the first handler period) came
        // first, whatever their clocks say.
        const double handler = protocol::handlerDelayMs / 1000.0;
        std::vector<std::vector<double>> arrivals(clients);
        for (unsigned i = 0; i < clients; ++i) {
            const bool takenAtOnce =
                !replies[i].empty() &&
                std::chrono::duration<double>(replies[i][0].when - start).count() < 1.5 * handler;
            for (const Clock::time_point& when : sent[i]) {
                // Only the first request moves to 0; later ones keep their measured time. With a 1
                // s handler the limit is 1.5 s: a first reply at 1.02 s counts as taken at once,
                // one at 2.01 s does not.
                arrivals[i].push_back(takenAtOnce && arrivals[i].empty()
                                          ? 0.0
                                          : std::chrono::duration<double>(when - start).count());
            }
        }
        const PoolSchedule schedule =
            SimulatePool(arrivals, CNamedPipeWorker::poolThreadCount, handler);
        run.scheduleSeconds = schedule.seconds;
        run.firstTaken = schedule.firstTaken;
        // The list was filled client by client and has to be put in order of arrival.
        std::sort(run.replies.begin(), run.replies.end(),
                  [](const ReplyArrival& a, const ReplyArrival& b) { return a.seconds < b.seconds; });
        run.residentServed = ResidentBytes(server.Pid());
        // Comes after the last memory sample, which needs the clients connected. On a failure,
        // leaving the try block closes them, so they are gone before q is sent either way.
        connections.clear();
    } catch (const std::exception& e) {
        failure = e.what();
    }

    int status = -1;
    try {
        server.WriteInput("q");
        server.CloseInput();
        status = server.Wait(15000);
    } catch (const std::exception& e) {
        // An earlier failure wins, since trouble while quitting may just follow from it.
        if (failure.empty()) {
            failure = e.what();
        }
    }
    if (!failure.empty()) {
        throw BenchError(failure);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw BenchError("ashgrove ended with wait status " + std::to_string(status));
    }
    // The process has exited by now, so this waits only for the reader to finish the remaining
    // output before the count is compared.
    const unsigned logged = console.LoggedAtEnd();
    if (logged != clients * requests) {
        throw BenchError("ashgrove logged " + std::to_string(logged) + " of " +
                         std::to_string(clients * requests) + " requests");
    }
    return run;
}
