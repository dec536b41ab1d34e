// The server's answer to every request: wait, log it, name the thread.
#pragma once

#include <w32/buffers.h>
#include <w32/handles.h>

#include <cstddef>

// The log line shows this many characters of a request's text at most, then
// how many were left out: a request of any size costs a line of about this size.
constexpr size_t loggedTextLimit = 1024;

// A MessageHandler. context is the console lock (a std::mutex) that keeps the
// log lines of concurrent requests whole.
void HandleClientMessage(void* context, w32::CHandle& pipe, w32::CIOBuffer& request,
                         w32::CIOBuffer& reply);
