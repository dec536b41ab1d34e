// Threads and processes: CreateThread, GetExitCodeThread, GetCurrentThread,
// GetCurrentThreadId, GetCurrentProcessId, Sleep, and RevertToSelf; which
// thread's APC queue a thread handle names.
#include "apc.h"
#include "completion_port.h"
#include "kernel.h"
#include "thread_io.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace winapi {
namespace {

// The thread object of the calling thread, for threads made by CreateThread.
thread_local const KernelObject* runningThread = nullptr;

// A thread's handle is signalled when its function returns and keeps the exit
// code. Closing the handle does not stop the thread: the running thread holds
// its own reference.
class Thread : public Waitable {
public:
    Thread(LPTHREAD_START_ROUTINE start, LPVOID parameter)
        : Waitable(true, false), start(start), parameter(parameter) {}

    void Run() {
        runningThread = this;
        PublishId(GetCurrentThreadId());
        UseApcQueue(apcs);
        // As on Windows, APCs queued before the thread began run first.
        apcs->RunAll();
        const DWORD code = start(parameter);
        // As on Windows, the I/O a thread leaves pending ends with it.
        CancelThreadIo();
        // Before the handle says the thread has ended, so that nothing queued after that is taken.
        apcs->Close();
        exitCode.store(code);
        Signal();
    }

    DWORD WaitForId() {
        std::unique_lock<std::mutex> lock(idMutex);
        idKnown.wait(lock, [this] { return id != 0; });
        return id;
    }

    std::atomic<DWORD> exitCode{STILL_ACTIVE};
    const std::shared_ptr<ApcQueue> apcs = std::make_shared<ApcQueue>();

private:
    void PublishId(DWORD value) {
        std::lock_guard<std::mutex> lock(idMutex);
        id = value;
        idKnown.notify_all();
    }

    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
    std::mutex idMutex;
    std::condition_variable idKnown;
    DWORD id = 0;
};

void* ThreadEntry(void* argument) {
    std::shared_ptr<Thread> self(std::move(*static_cast<std::shared_ptr<Thread>*>(argument)));
    delete static_cast<std::shared_ptr<Thread>*>(argument);
    self->Run();
    return nullptr;
}

// The pseudo-handle of the calling thread, as on Windows.
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

}  // namespace

const KernelObject* CurrentThreadObject() {
    return runningThread;
}

std::shared_ptr<KernelObject> ThreadObject(HANDLE hThread) {
    return LookupAs<Thread>(hThread);
}

std::shared_ptr<ApcQueue> ApcQueueOf(HANDLE hThread, DWORD& error) {
    if (hThread == kCurrentThread) {
        return CurrentApcQueueShared();
    }
    auto thread = LookupAs<Thread>(hThread);
    if (!thread) {
        error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    return thread->apcs;
}

}  // namespace winapi

using namespace winapi;

HANDLE WINAPI GetCurrentThread(void) {
    return kCurrentThread;
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
    constexpr DWORD stackSizeIsReservation = 0x00010000;
    if (lpStartAddress == nullptr || (dwCreationFlags & ~stackSizeIsReservation) != 0) {
        SetError(ERROR_INVALID_PARAMETER);  // CREATE_SUSPENDED is not supported
        return nullptr;
    }
    auto thread = std::make_shared<Thread>(lpStartAddress, lpParameter);
    HANDLE handle = InsertHandle(thread);
    if (handle == nullptr) {
        SetError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0) {
        const SIZE_T minimum = 64 * 1024;
        pthread_attr_setstacksize(&attributes, dwStackSize < minimum ? minimum : dwStackSize);
    }
    auto* argument = new std::shared_ptr<Thread>(thread);
    pthread_t id;
    const int err = pthread_create(&id, &attributes, ThreadEntry, argument);
    pthread_attr_destroy(&attributes);
    if (err != 0) {
        delete argument;
        CloseHandle(handle);
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId != nullptr) {
        *lpThreadId = thread->WaitForId();
    }
    return handle;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    auto thread = LookupAs<Thread>(hThread);
    if (!thread) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (lpExitCode == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *lpExitCode = thread->exitCode.load();
    return TRUE;
}

DWORD WINAPI GetCurrentThreadId(void) {
    // The kernel's thread id: unique among live threads, as on Windows.
    static thread_local DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
    return id;
}

DWORD WINAPI GetCurrentProcessId(void) {
    return static_cast<DWORD>(::getpid());
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    std::optional<OffPort> off;
    if (dwMilliseconds != 0) {
        off.emplace();  // a sleeping thread of a completion port lets another run
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) {
            ::pause();
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

BOOL WINAPI RevertToSelf(void) {
    // Nothing on Linux impersonates a pipe client, so there is nothing to end.
    return TRUE;
}
