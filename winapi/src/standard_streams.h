// The process's standard streams as a Win32 process has them.
#pragma once

namespace winapi {

// Writes out what the C library still holds for standard output and error,
// but leaves alone a stream that another thread is writing: that thread may
// wait on a console that takes nothing, and the caller is ending the process.
void FlushStandardStreams();

}  // namespace winapi
