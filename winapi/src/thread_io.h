// Pending I/O belongs to the thread that issued it, as on Windows: CancelIo
// cancels only the calling thread's, and a thread that ends has its own
// cancelled on every handle.
#pragma once

#include <windows.h>

#include <memory>

namespace winapi {

class PipeEnd;

// The calling thread has left I/O pending on `end`.
void NoteThreadIo(const std::shared_ptr<PipeEnd>& end);
// At the end of a thread's function: fails the thread's pending I/O with
// ERROR_OPERATION_ABORTED.
void CancelThreadIo();

// The object behind a thread made by CreateThread (threads.cpp): the calling
// thread's (null for threads started another way), or that of a handle
// (null for a handle that is no thread).
class KernelObject;
const KernelObject* CurrentThreadObject();
std::shared_ptr<KernelObject> ThreadObject(HANDLE hThread);

}  // namespace winapi
