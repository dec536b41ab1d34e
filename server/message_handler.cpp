// The message handler: one second's delay, one log line, one reply.
#include "message_handler.h"

#include "protocol.h"
#include "visible_text.h"

#include <w32/console.h>

#include <windows.h>

#include <mutex>
#include <string>

void HandleClientMessage(void* context, w32::CHandle& pipe, w32::CIOBuffer& request,
                         w32::CIOBuffer& reply) {
    const DWORD threadId = ::GetCurrentThreadId();
    // Before the lock, so that the handlers of different slots wait together.
    ::Sleep(protocol::handlerDelayMs);

    // Only the part that is shown is built: the request stays whole in its
    // buffer, and its log costs no copy of its size.
    size_t omitted = 0;
    const std::wstring text =
        protocol::DecodeWireText(request.data, request.byteCount, loggedTextLimit, omitted);
    std::wstring line = L"Thread " + std::to_wstring(threadId) + L" recieved: " +
                        protocol::VisibleText(text);
    if (omitted > 0) {
        line += L" [... " + std::to_wstring(omitted) +
                (omitted == 1 ? L" more character]" : L" more characters]");
    }
    {
        std::lock_guard<std::mutex> lock(*static_cast<std::mutex*>(context));
        w32::WriteWideLine(line);
    }

    const size_t written =
        protocol::EncodeWireText(protocol::ReplyText(threadId), reply.data, reply.size);
    if (written == 0) {
        throw w32::AppException("HandleClientMessage reply does not fit its buffer");
    }
    reply.byteCount = static_cast<DWORD>(written);
}
