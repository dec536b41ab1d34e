// The pool with an immediate answer.
#include "pool_echo_server.h"

#include "messages.h"
#include "pipe_ends.h"

#include <cstring>

namespace {

void AnswerAtOnce(void*, w32::CHandle&, w32::CIOBuffer&, w32::CIOBuffer& reply) {
    const std::vector<unsigned char>& bytes = ReplyBytes();
    std::memcpy(reply.data, bytes.data(), bytes.size());
    reply.byteCount = static_cast<DWORD>(bytes.size());
}

}  // namespace

CPoolEchoServer::CPoolEchoServer() : worker(AnswerAtOnce, nullptr) {}

void CPoolEchoServer::AcceptClients(const std::wstring& name, unsigned count, DWORD timeoutMs) {
    for (unsigned i = 0; i < count; ++i) {
        UniqueHandle instance = CreateServerInstance(name);
        WaitForClient(instance.get(), timeoutMs);
        // The pool keeps a duplicate; ours closes when the call returns.
        worker.AddClientConnection(w32::CHandle(instance.release()));
    }
}
