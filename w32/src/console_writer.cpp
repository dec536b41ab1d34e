// Console output through one writer thread, so that a console that takes
// nothing holds up nobody but that thread.
#include "console_queue.h"

#include "w32/console.h"
#include "w32/handles.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace w32 {
namespace {

struct CConsoleQueue {
    std::mutex lock;
    std::condition_variable queued;   // for the writer
    std::condition_variable written;  // for FinishConsoleOutput
    std::deque<std::string> texts;
    size_t queuedBytes = 0;
    uint64_t leftOut = 0;
    bool writing = false;  // the writer holds a text it took
};

// Set once and never destroyed: the writer may be stuck in a write until the
// process ends.
std::atomic<CConsoleQueue*> running{nullptr};

std::string LeftOutLine(uint64_t count) {
    return "[... " + std::to_string(count) + (count == 1 ? " console line" : " console lines") +
           " left out]\n";
}

// Under queue.lock: the count line takes the place of the texts left out.
void PushLeftOutCount(CConsoleQueue& queue) {
    if (queue.leftOut == 0) {
        return;
    }
    std::string line = LeftOutLine(queue.leftOut);
    queue.queuedBytes += line.size();
    queue.texts.push_back(std::move(line));
    queue.leftOut = 0;
    queue.queued.notify_one();
}

DWORD WINAPI ConsoleWriterFunc(LPVOID parameter) {
    CConsoleQueue& queue = *static_cast<CConsoleQueue*>(parameter);
    for (;;) {
        std::string text;
        {
            std::unique_lock<std::mutex> hold(queue.lock);
            queue.queued.wait(hold, [&queue] { return !queue.texts.empty(); });
            text = std::move(queue.texts.front());
            queue.texts.pop_front();
            queue.queuedBytes -= text.size();
            queue.writing = true;
        }
        // A console that is gone (its reader closed it) loses the text, as
        // it would without the queue; the next one is tried all the same.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
            std::fflush(stdout) != 0) {
            std::clearerr(stdout);
        }
        std::lock_guard<std::mutex> hold(queue.lock);
        queue.writing = false;
        if (queue.texts.empty()) {
            PushLeftOutCount(queue);
        }
        queue.written.notify_all();
    }
}

}  // namespace

bool QueueConsoleText(const std::string& text) {
    CConsoleQueue* queue = running.load();
    if (queue == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> hold(queue->lock);
    if (!queue->texts.empty() && queue->queuedBytes + text.size() > consoleQueueBytes) {
        ++queue->leftOut;
        return true;
    }
    PushLeftOutCount(*queue);
    queue->texts.push_back(text);
    queue->queuedBytes += text.size();
    queue->queued.notify_one();
    return true;
}

void StartConsoleWriter() {
    if (running.load() != nullptr) {
        return;
    }
    // Nothing may be left in the C library's buffer while the writer waits
    // on the console: an ExitProcess that flushes it (the Windows C run
    // time's does) would wait too. Legal here, before stdout's first use.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    auto* queue = new CConsoleQueue;
    // Nobody waits for the writer: it ends with the process.
    HANDLE thread = ::CreateThread(nullptr, 0, ConsoleWriterFunc, queue, 0, nullptr);
    if (thread == nullptr) {
        const ExWin32Error failure("CreateThread ConsoleWriterFunc");
        delete queue;
        throw failure;
    }
    ::CloseHandle(thread);
    running.store(queue);
}

bool FinishConsoleOutput(DWORD timeoutMs) {
    CConsoleQueue* queue = running.load();
    if (queue == nullptr) {
        return true;
    }
    std::unique_lock<std::mutex> hold(queue->lock);
    return queue->written.wait_for(hold, std::chrono::milliseconds(timeoutMs), [queue] {
        return queue->texts.empty() && !queue->writing && queue->leftOut == 0;
    });
}

}  // namespace w32
