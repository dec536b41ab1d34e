// CreatePipe: an anonymous pipe, a byte stream in one direction. As on
// Windows it is a pipe of one instance with no name: the read end is its
// server end, already connected, and the write end its client end. Both
// live on one socket pair with the flow link of a named pipe's connection.
#include "kernel.h"
#include "pipe_end.h"
#include "pipe_flow.h"
#include "pipe_stream.h"

#include <cerrno>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace winapi {
namespace {

// What Windows (and Wine) give a pipe created with a size of 0.
constexpr DWORD kDefaultPipeSize = 4096;

DWORD StartStream(const std::shared_ptr<PipeStream>& stream) {
    DWORD error;
    IoLoop* loop = IoLoop::Get(error);
    if (loop == nullptr) {
        return error;
    }
    error = loop->Add(stream, stream->Fd(), PipeStream::EpollEvents());
    return error != ERROR_SUCCESS ? error : PipeStream::StartFlow(stream);
}

// Both streams, each registered with the I/O loop, or an error and none.
DWORD MakeStreams(DWORD size, std::shared_ptr<PipeStream>& reader, std::shared_ptr<PipeStream>& writer) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        return ErrorFromErrno(errno);
    }
    FlowLink readLink;
    FlowLink writeLink;
    int peerPage = -1;
    int peerWake = -1;
    DWORD error = FlowLink::Create(readLink, peerPage, peerWake);
    if (error == ERROR_SUCCESS) {
        error = FlowLink::Adopt(peerPage, peerWake, writeLink);  // closes both either way
    }
    if (error != ERROR_SUCCESS) {
        ::close(fds[0]);
        ::close(fds[1]);
        return error;
    }
    // The streams own their sockets from here.
    reader = std::make_shared<PipeStream>(fds[0], std::move(readLink), true, size);
    writer = std::make_shared<PipeStream>(fds[1], std::move(writeLink), false, size);
    error = StartStream(reader);
    if (error == ERROR_SUCCESS) {
        error = StartStream(writer);
    }
    return error;
}

std::shared_ptr<PipeEnd> MakeEnd(bool readEnd, DWORD size) {
    PipeEndMode mode;
    mode.server = readEnd;
    mode.canRead = readEnd;
    mode.canWrite = !readEnd;
    mode.inSize = size;
    mode.outSize = size;
    mode.maxInstances = 1;
    mode.anonymous = true;
    return std::make_shared<PipeEnd>(mode);
}

}  // namespace
}  // namespace winapi

using namespace winapi;

BOOL WINAPI CreatePipe(LPHANDLE hReadPipe, LPHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes,
                       DWORD nSize) {
    // Windows faults on a null pointer; nothing is created for one here.
    if (hReadPipe == nullptr || hWritePipe == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Inheritance asks for nothing here: no child processes are started.
    const DWORD size = nSize != 0 ? nSize : kDefaultPipeSize;
    auto readEnd = MakeEnd(true, size);
    auto writeEnd = MakeEnd(false, size);
    std::shared_ptr<PipeStream> reader;
    std::shared_ptr<PipeStream> writer;
    DWORD error = MakeStreams(size, reader, writer);
    if (reader) {
        std::vector<PipeEnd::ConnectWait> none;
        std::lock_guard<std::mutex> lock(readEnd->Lock());
        readEnd->Attach(reader, none);
    }
    if (writer) {
        writeEnd->SetClientStream(writer);
    }
    HANDLE readHandle = error == ERROR_SUCCESS ? InsertHandle(readEnd) : nullptr;
    HANDLE writeHandle = readHandle != nullptr ? InsertHandle(writeEnd) : nullptr;
    if (writeHandle == nullptr) {
        if (readHandle != nullptr) {
            CloseHandle(readHandle);
        } else {
            readEnd->OnLastHandleClosed();
        }
        writeEnd->OnLastHandleClosed();
        return Fail(error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
    }
    *hReadPipe = readHandle;
    *hWritePipe = writeHandle;
    return TRUE;
}
