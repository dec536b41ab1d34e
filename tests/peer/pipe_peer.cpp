// pipe_peer: a scriptable end of \\.\Pipe\NamedPipe for the end-to-end tests,
// for what birchwick cannot do. A plain Win32 program: <windows.h> and the
// standard library only, so that it runs on Windows, Wine and winapi alike.
//
//   pipe_peer server   a pipe server with the server's own parameters
//   pipe_peer client   a raw client
//
// Both read one command per line from standard input and print one line per
// event, flushed. Texts in commands are UTF-8 with the escapes \\ \n \r \t
// \e \xHH and \uHHHH (one UTF-16 unit); received texts are printed the same
// way, so a printed line never holds a control character.
//
// server commands:            server events:
//   reply TEXT                  listening           an instance waits for a client
//   replybytes HEX              connected N         client N (0, 1, ...) is in
//   replydefault                reply set           later replies are the new ones
//   hold                        request N BYTES TEXT
//   release                     held / released     replies wait / are written again
//   close                       gone N error CODE   client N's read failed
//   exit (or end of input)      replyerror N CODE
//                               closed              every handle closed
//                               create error CODE / connect error CODE
// "close" drops every connection and stops listening, so clients see the
// server vanish; the process stays until "exit". "hold" keeps every reply
// not yet written (and so every later request unread) until "release", for a
// server that leaves its clients waiting.
//
// client commands:            client events:
//   open                        open ok / open error CODE / mode error CODE
//   open noread                 (as open)
//   send TEXT                   sent BYTES / send error CODE
//   sendbytes HEX               reply BYTES TEXT
//   sendfill COUNT HEX
//   sendlong N                  writing N, then sent N / send error CODE
//   close                       read error CODE
//   vanish                      closed
//   hasty N                     hasty N opened K
//   exit (or end of input)
// "send" writes TEXT and its NUL as UTF-16LE; "sendbytes" writes the bytes
// as they are (none: a zero-length message). "sendfill" writes one message
// of COUNT bytes, the bytes of HEX repeated (and cut off at COUNT), for
// messages too long to type. "open noread" opens without the reader thread,
// so that replies pile up unread. "sendlong" writes one message of N zero
// bytes (an empty text), saying "writing" once the write has started, so
// that a test can suspend the writer half-way through it. "vanish" ends the
// process at once, without closing anything first. "hasty" opens the pipe
// and closes it again at once, N times as fast as it can (K of them found an
// instance), for a client that comes and goes between a server's creation
// of an instance and its ConnectNamedPipe.

#include <windows.h>

#include "utf8/utf8.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const wchar_t* const kPipeName = L"\\\\.\\Pipe\\NamedPipe";

// ---- output ---------------------------------------------------------------

std::mutex outputLock;

void Say(const std::string& line) {
    std::lock_guard<std::mutex> hold(outputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Num(unsigned long long value) { return std::to_string(value); }

// ---- texts ----------------------------------------------------------------

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads count hex digits at s[pos]; -1 when they are not there.
long HexAt(const std::string& s, size_t pos, size_t count) {
    if (pos + count > s.size()) return -1;
    long value = 0;
    for (size_t i = 0; i < count; ++i) {
        const int d = HexDigit(s[pos + i]);
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    return value;
}

void AppendUnit(Bytes& out, unsigned unit) {
    out.push_back(static_cast<unsigned char>(unit & 0xFF));
    out.push_back(static_cast<unsigned char>(unit >> 8));
}

void AppendCodePoint(Bytes& out, unsigned long cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        AppendUnit(out, 0xD800 + static_cast<unsigned>(cp >> 10));
        AppendUnit(out, 0xDC00 + static_cast<unsigned>(cp & 0x3FF));
    } else {
        AppendUnit(out, static_cast<unsigned>(cp));
    }
}

// Decodes one UTF-8 sequence at s[pos]; a broken one gives U+FFFD.
unsigned long DecodeUtf8(const std::string& s, size_t& pos) {
    const unsigned char lead = static_cast<unsigned char>(s[pos++]);
    int extra = 0;
    unsigned long cp = lead;
    if (lead >= 0xF0 && lead < 0xF8) { extra = 3; cp = lead & 0x07; }
    else if (lead >= 0xE0) { extra = 2; cp = lead & 0x0F; }
    else if (lead >= 0xC0) { extra = 1; cp = lead & 0x1F; }
    else if (lead >= 0x80) return 0xFFFD;
    for (int i = 0; i < extra; ++i) {
        if (pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos++]) & 0x3F);
    }
    return cp;
}

// TEXT of a command as UTF-16LE units, escapes resolved; false on a bad escape.
bool ParseText(const std::string& s, Bytes& out) {
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '\\') {
            AppendCodePoint(out, DecodeUtf8(s, i));
            continue;
        }
        if (i + 1 >= s.size()) return false;
        const char kind = s[i + 1];
        long value = -1;
        size_t length = 2;
        switch (kind) {
            case '\\': value = '\\'; break;
            case 'n': value = '\n'; break;
            case 'r': value = '\r'; break;
            case 't': value = '\t'; break;
            case 'e': value = 0x1B; break;
            case 'x': value = HexAt(s, i + 2, 2); length = 4; break;
            case 'u': value = HexAt(s, i + 2, 4); length = 6; break;
            default: break;
        }
        if (value < 0) return false;
        AppendUnit(out, static_cast<unsigned>(value));  // \u may give a lone surrogate on purpose
        i += length;
    }
    return true;
}

bool ParseHex(const std::string& s, Bytes& out) {
    std::string digits;
    for (char c : s) {
        if (c != ' ') digits += c;
    }
    if (digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        const long value = HexAt(digits, i, 2);
        if (value < 0) return false;
        out.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

void AppendEscape(std::string& out, char kind, unsigned value, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    out += '\\';
    out += kind;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// The text of received wire bytes (up to the first NUL unit, whole units
// only), printable: control characters and lone surrogates become escapes.
std::string PrintableText(const unsigned char* bytes, size_t count) {
    std::string out;
    const size_t units = count / 2;
    for (size_t i = 0; i < units; ++i) {
        unsigned long cp = bytes[2 * i] | (bytes[2 * i + 1] << 8);
        if (cp == 0) break;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units) {
            const unsigned low = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                utf8::AppendCodePoint(out, static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
                ++i;
                continue;
            }
        }
        if (cp == '\\') out += "\\\\";
        else if (cp < 0x20 || cp == 0x7F) AppendEscape(out, 'x', static_cast<unsigned>(cp), 2);
        else if ((cp >= 0x80 && cp < 0xA0) || (cp >= 0xD800 && cp < 0xE000))
            AppendEscape(out, 'u', static_cast<unsigned>(cp), 4);
        else utf8::AppendCodePoint(out, static_cast<char32_t>(cp));
    }
    return out;
}

Bytes WireText(const std::string& ascii) {
    Bytes out;
    for (char c : ascii) AppendUnit(out, static_cast<unsigned char>(c));
    AppendUnit(out, 0);
    return out;
}

// ---- overlapped I/O -------------------------------------------------------

enum class Io { Done, MoreData, Failed, Stopped };

// Finishes an overlapped operation that was just started (started: its
// return value). The event is auto-reset and the system signals it whether
// the operation completes at once or later, so it is always waited for.
// When stop is set first, the operation is cancelled and waited out.
Io Finish(HANDLE file, BOOL started, OVERLAPPED& overlapped, HANDLE stop, DWORD& bytes, DWORD& error) {
    bytes = 0;
    error = 0;
    if (!started) {
        error = GetLastError();
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return Io::Failed;
    }
    const HANDLE waits[2] = {overlapped.hEvent, stop};
    const DWORD woke = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0 + 1) {
        CancelIo(file);
        GetOverlappedResult(file, &overlapped, &bytes, TRUE);
        return Io::Stopped;
    }
    if (woke != WAIT_OBJECT_0) {
        error = GetLastError();
        return Io::Failed;
    }
    if (GetOverlappedResult(file, &overlapped, &bytes, FALSE)) return Io::Done;
    error = GetLastError();
    return error == ERROR_MORE_DATA ? Io::MoreData : Io::Failed;
}

// Reads one whole message of any length into message.
Io ReadMessage(HANDLE pipe, HANDLE event, HANDLE stop, Bytes& message, DWORD& error) {
    message.assign(256, 0);
    size_t have = 0;
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        const DWORD room = static_cast<DWORD>(message.size() - have);
        const BOOL started = ReadFile(pipe, message.data() + have, room, nullptr, &overlapped);
        DWORD bytes = 0;
        const Io result = Finish(pipe, started, overlapped, stop, bytes, error);
        have += bytes;
        if (result != Io::MoreData) {
            message.resize(have);
            return result;
        }
        DWORD left = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, &left)) {
            error = GetLastError();
            return Io::Failed;
        }
        message.resize(have + (left ? left : 256));
    }
}

Io WriteMessage(HANDLE pipe, HANDLE event, HANDLE stop, const Bytes& message, DWORD& error) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    const BOOL started = WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), nullptr, &overlapped);
    DWORD bytes = 0;
    return Finish(pipe, started, overlapped, stop, bytes, error);
}

HANDLE NewEvent(BOOL manualReset) {
    const HANDLE event = CreateEventW(nullptr, manualReset, FALSE, nullptr);
    if (!event) {
        Say("event error " + Num(GetLastError()));
        std::exit(2);
    }
    return event;
}

// Splits "word rest of line" into its command and its argument.
void SplitCommand(const std::string& line, std::string& command, std::string& argument) {
    const size_t space = line.find(' ');
    command = line.substr(0, space);
    argument = space == std::string::npos ? std::string() : line.substr(space + 1);
}

bool ReadCommand(std::string& line) {
    if (!std::getline(std::cin, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// ---- server role ----------------------------------------------------------

struct Server {
    HANDLE stop = NewEvent(TRUE);  // "close": every thread lets go of its handles
    std::mutex lock;               // guards the reply settings, the hold and threads
    std::condition_variable released;
    bool held = false;
    bool defaultReply = true;
    Bytes reply;
    std::vector<HANDLE> threads;
    int nextId = 0;
};

struct Connection {
    Server* server;
    HANDLE pipe;
    int id;
};

DWORD WINAPI ConnectionFunc(LPVOID parameter) {
    Connection* connection = static_cast<Connection*>(parameter);
    Server& server = *connection->server;
    const std::string id = Num(connection->id);
    const HANDLE event = NewEvent(FALSE);
    for (;;) {
        Bytes request;
        DWORD error = 0;
        const Io got = ReadMessage(connection->pipe, event, server.stop, request, error);
        if (got == Io::Stopped) break;
        if (got != Io::Done) {
            Say("gone " + id + " error " + Num(error));
            break;
        }
        // The answer is fixed before the request is announced: a test that
        // changes the reply after seeing a request changes only later ones.
        Bytes answer;
        {
            std::lock_guard<std::mutex> hold(server.lock);
            answer = server.defaultReply
                ? WireText("Message answered by thread " + Num(GetCurrentThreadId()))
                : server.reply;
        }
        Say("request " + id + " " + Num(request.size()) + " " + PrintableText(request.data(), request.size()));
        {
            std::unique_lock<std::mutex> hold(server.lock);
            server.released.wait(hold, [&] { return !server.held; });
        }
        // A reply held until "close" is never written.
        if (WaitForSingleObject(server.stop, 0) == WAIT_OBJECT_0) break;
        const Io sent = WriteMessage(connection->pipe, event, server.stop, answer, error);
        if (sent == Io::Stopped) break;
        if (sent != Io::Done) Say("replyerror " + id + " " + Num(error));
    }
    CloseHandle(connection->pipe);
    CloseHandle(event);
    delete connection;
    return 0;
}

DWORD WINAPI AcceptFunc(LPVOID parameter) {
    Server& server = *static_cast<Server*>(parameter);
    const HANDLE event = NewEvent(FALSE);
    for (;;) {
        const HANDLE pipe = CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                             10, 256, 256, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error != ERROR_PIPE_BUSY) {
                Say("create error " + Num(error));
                break;
            }
            if (WaitForSingleObject(server.stop, 100) == WAIT_OBJECT_0) break;
            continue;
        }
        Say("listening");
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        DWORD bytes = 0;
        DWORD error = 0;
        Io connected = Io::Done;
        if (!ConnectNamedPipe(pipe, &overlapped) && GetLastError() != ERROR_PIPE_CONNECTED) {
            connected = Finish(pipe, FALSE, overlapped, server.stop, bytes, error);
        }
        if (connected == Io::Stopped) {
            CloseHandle(pipe);
            break;
        }
        if (connected != Io::Done) {
            Say("connect error " + Num(error));
            CloseHandle(pipe);
            continue;
        }
        std::lock_guard<std::mutex> hold(server.lock);
        Connection* connection = new Connection{&server, pipe, server.nextId++};
        Say("connected " + Num(connection->id));
        const HANDLE thread = CreateThread(nullptr, 0, ConnectionFunc, connection, 0, nullptr);
        if (!thread) {
            Say("thread error " + Num(GetLastError()));
            CloseHandle(pipe);
            delete connection;
            continue;
        }
        server.threads.push_back(thread);
    }
    CloseHandle(event);
    return 0;
}

void SetHeld(Server& server, bool held) {
    {
        std::lock_guard<std::mutex> hold(server.lock);
        server.held = held;
    }
    server.released.notify_all();
}

void CloseServer(Server& server, HANDLE acceptThread) {
    SetEvent(server.stop);
    SetHeld(server, false);
    WaitForSingleObject(acceptThread, INFINITE);
    // The accept thread has ended, so the list no longer grows.
    for (HANDLE thread : server.threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    server.threads.clear();
}

void SetReply(Server& server, bool defaultReply, const Bytes& reply) {
    {
        std::lock_guard<std::mutex> hold(server.lock);
        server.defaultReply = defaultReply;
        server.reply = reply;
    }
    Say("reply set");
}

int RunServer() {
    Server server;
    const HANDLE acceptThread = CreateThread(nullptr, 0, AcceptFunc, &server, 0, nullptr);
    if (!acceptThread) {
        Say("thread error " + Num(GetLastError()));
        return 2;
    }
    bool closed = false;
    std::string line;
    while (ReadCommand(line)) {
        std::string command, argument;
        SplitCommand(line, command, argument);
        Bytes bytes;
        if (command == "reply" && ParseText(argument, bytes)) {
            AppendUnit(bytes, 0);
            SetReply(server, false, bytes);
        } else if (command == "replybytes" && ParseHex(argument, bytes)) {
            SetReply(server, false, bytes);
        } else if (command == "replydefault") {
            SetReply(server, true, bytes);
        } else if (command == "hold") {
            SetHeld(server, true);
            Say("held");
        } else if (command == "release") {
            // Said first: a request read once the replies flow again comes after it.
            Say("released");
            SetHeld(server, false);
        } else if (command == "close") {
            if (!closed) CloseServer(server, acceptThread);
            closed = true;
            Say("closed");
        } else if (command == "exit") {
            break;
        } else {
            Say("bad command " + line);
        }
    }
    if (!closed) CloseServer(server, acceptThread);
    CloseHandle(acceptThread);
    return 0;
}

// ---- client role ----------------------------------------------------------

struct Client {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE reader = nullptr;
    HANDLE stop = nullptr;         // set by "close": the reader cancels its read
    HANDLE writeEvent = NewEvent(FALSE);
};

DWORD WINAPI ReaderFunc(LPVOID parameter) {
    Client& client = *static_cast<Client*>(parameter);
    const HANDLE event = NewEvent(FALSE);
    for (;;) {
        Bytes reply;
        DWORD error = 0;
        const Io got = ReadMessage(client.pipe, event, client.stop, reply, error);
        if (got == Io::Stopped) break;
        if (got != Io::Done) {
            Say("read error " + Num(error));
            break;
        }
        Say("reply " + Num(reply.size()) + " " + PrintableText(reply.data(), reply.size()));
    }
    CloseHandle(event);
    return 0;
}

void Open(Client& client, bool reads) {
    if (client.pipe != INVALID_HANDLE_VALUE) {
        Say("open error already open");
        return;
    }
    const HANDLE pipe = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        Say("open error " + Num(GetLastError()));
        return;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
        Say("mode error " + Num(GetLastError()));
        CloseHandle(pipe);
        return;
    }
    client.pipe = pipe;
    client.stop = NewEvent(TRUE);
    if (reads) {
        client.reader = CreateThread(nullptr, 0, ReaderFunc, &client, 0, nullptr);
        if (!client.reader) Say("thread error " + Num(GetLastError()));
    }
    Say("open ok");
}

void Close(Client& client) {
    if (client.pipe == INVALID_HANDLE_VALUE) return;
    // CancelIo works only for the calling thread's I/O: the reader ends its own read.
    SetEvent(client.stop);
    if (client.reader) {
        WaitForSingleObject(client.reader, INFINITE);
        CloseHandle(client.reader);
    }
    CloseHandle(client.stop);
    CloseHandle(client.pipe);
    client.pipe = INVALID_HANDLE_VALUE;
    client.reader = nullptr;
    client.stop = nullptr;
}

void Send(Client& client, const Bytes& message) {
    if (client.pipe == INVALID_HANDLE_VALUE) {
        Say("send error not open");
        return;
    }
    DWORD error = 0;
    if (WriteMessage(client.pipe, client.writeEvent, nullptr, message, error) == Io::Done) {
        Say("sent " + Num(message.size()));
    } else {
        Say("send error " + Num(error));
    }
}

// "COUNT HEX": COUNT bytes of the pattern HEX repeated; false when malformed.
bool ParseFill(const std::string& argument, Bytes& out) {
    std::string count, hex;
    SplitCommand(argument, count, hex);
    Bytes pattern;
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos ||
        !ParseHex(hex, pattern) || pattern.empty()) {
        return false;
    }
    const size_t total = std::strtoull(count.c_str(), nullptr, 10);
    out.resize(total);
    for (size_t i = 0; i < total; ++i) out[i] = pattern[i % pattern.size()];
    return true;
}

// ---- sendlong: one long message, announced once its write has started ------

void SendLong(Client& client, const std::string& argument) {
    char* end = nullptr;
    const unsigned long long size = std::strtoull(argument.c_str(), &end, 10);
    if (argument.empty() || *end != '\0' || size > 0xFFFFFFFFull) {
        Say("bad command sendlong " + argument);
        return;
    }
    if (client.pipe == INVALID_HANDLE_VALUE) {
        Say("send error not open");
        return;
    }
    const Bytes message(static_cast<size_t>(size), 0);
    OVERLAPPED overlapped{};
    overlapped.hEvent = client.writeEvent;
    const BOOL started = WriteFile(client.pipe, message.data(), static_cast<DWORD>(message.size()), nullptr,
                                   &overlapped);
    const DWORD startError = started ? ERROR_SUCCESS : GetLastError();
    if (!started && startError != ERROR_IO_PENDING) {
        Say("send error " + Num(startError));
        return;
    }
    Say("writing " + Num(size));
    DWORD bytes = 0;
    if (GetOverlappedResult(client.pipe, &overlapped, &bytes, TRUE)) {
        Say("sent " + Num(bytes));
    } else {
        Say("send error " + Num(GetLastError()));
    }
}

void Hasty(const std::string& argument) {
    char* end = nullptr;
    const unsigned long long times = std::strtoull(argument.c_str(), &end, 10);
    if (argument.empty() || *end != '\0') {
        Say("bad command hasty " + argument);
        return;
    }
    unsigned long long opened = 0;
    for (unsigned long long i = 0; i < times; ++i) {
        const HANDLE pipe = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            ++opened;
            CloseHandle(pipe);
        }
    }
    Say("hasty " + argument + " opened " + Num(opened));
}

int RunClient() {
    Client client;
    std::string line;
    while (ReadCommand(line)) {
        std::string command, argument;
        SplitCommand(line, command, argument);
        Bytes bytes;
        if (command == "open" && (argument.empty() || argument == "noread")) {
            Open(client, argument.empty());
        } else if (command == "send" && ParseText(argument, bytes)) {
            AppendUnit(bytes, 0);
            Send(client, bytes);
        } else if (command == "sendbytes" && ParseHex(argument, bytes)) {
            Send(client, bytes);
        } else if (command == "sendfill" && ParseFill(argument, bytes)) {
            Send(client, bytes);
        } else if (command == "sendlong") {
            SendLong(client, argument);
        } else if (command == "close") {
            Close(client);
            Say("closed");
        } else if (command == "hasty") {
            Hasty(argument);
        } else if (command == "vanish") {
            std::_Exit(9);
        } else if (command == "exit") {
            break;
        } else {
            Say("bad command " + line);
        }
    }
    Close(client);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string role = argc == 2 ? argv[1] : "";
    if (role == "server") return RunServer();
    if (role == "client") return RunClient();
    std::fprintf(stderr, "usage: pipe_peer server|client (commands on standard input)\n");
    return 2;
}
