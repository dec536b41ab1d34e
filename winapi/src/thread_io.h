// Pending I/O belongs to the thread that issued it, as on Windows: CancelIo
// cancels only the calling thread's, and a thread that ends has its own
// cancelled on every handle.
#pragma once

#include <memory>

namespace winapi {

class PipeEnd;

// The calling thread has left I/O pending on `end`.
void NoteThreadIo(const std::shared_ptr<PipeEnd>& end);
// At the end of a thread's function: fails the thread's pending I/O with
// ERROR_OPERATION_ABORTED.
void CancelThreadIo();

}  // namespace winapi
