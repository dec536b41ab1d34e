"""A peer on the Unix socket behind \\\\.\\Pipe\\NamedPipe on Linux, speaking bytes, not Win32.

winapi's wire format (winapi/src/pipe_wire.h), in host order: the client's hello
is magic, version (16 bits) and access bits (16 bits); the server's answer is
magic, version, status and flags (8 bits each), then the server's in- and
out-buffer sizes (32 bits each), with the connection's flow descriptors
attached to an OK answer (a peer that does not take them loses them); then
every message is a frame: length and kind (32 bits each), then the bytes.
"""

import os
import signal
import socket
import struct
import sys
import time

import harness

MAGIC = 0x50495057
VERSION = 2
ACCESS_READ_WRITE = 3
HELLO_OK = 0
HELLO_BUSY = 1
FRAME_MESSAGE = 1

HELLO = struct.pack("=IHH", MAGIC, VERSION, ACCESS_READ_WRITE)
ANSWER_SIZE = 16


def socket_path(env):
    """The socket file of the pipe name in the pipe root of env (names are folded to lower case)."""
    return os.path.join(env["WINAPI_PIPE_ROOT"], "namedpipe")


def frame_header(length, kind=FRAME_MESSAGE):
    return struct.pack("=II", length, kind)


def answer_status(answer):
    """The status of a server's answer, or None when it is not one."""
    if len(answer) != ANSWER_SIZE:
        return None
    magic, version, status, _, _, _ = struct.unpack("=IHBBII", answer)
    return status if (magic, version) == (MAGIC, VERSION) else None


class RawPeer:
    """One connection to the pipe's socket file."""

    def __init__(self, path, timeout=10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        # The file appears with the server's first instance, a moment after
        # "Starting server connections".
        deadline = time.monotonic() + harness.CONNECT_TIMEOUT
        while True:
            try:
                self.sock.connect(path)
                return
            except FileNotFoundError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def send(self, data):
        self.sock.sendall(data)

    def receive(self, size, timeout=10.0):
        """Up to size bytes: fewer when the server hung up; None when nothing came within timeout."""
        self.sock.settimeout(timeout)
        got = b""
        try:
            while len(got) < size:
                chunk = self.sock.recv(size - len(got))
                if not chunk:
                    break
                got += chunk
        except socket.timeout:
            return got or None
        except ConnectionResetError:
            pass
        return got

    def hello(self):
        """Says hello; returns the status of the answer (None: no answer)."""
        try:
            self.send(HELLO)
        except (BrokenPipeError, ConnectionResetError):
            return None  # refused so fast that the hello found the connection closed
        return answer_status(self.receive(ANSWER_SIZE) or b"")

    def hung_up(self, timeout=10.0):
        """True when the server closes the connection within timeout without sending anything."""
        return self.receive(1, timeout) == b""

    def closed(self, timeout=10.0):
        """True when the server closes the connection within timeout, whatever it sent before
        (a disconnect frame, say)."""
        limit = 1 << 16
        got = self.receive(limit, timeout)
        return got is not None and len(got) < limit

    def close(self):
        self.sock.close()


def main():
    """As a child process (for SIGKILL and other users): python3 raw_peer.py PATH COMMAND...

    Commands, each printed once done:
      hello          says hello, prints "answer STATUS" or "answer none"
      header N       a message frame header announcing N bytes
      bytes N        N bytes of 'x'
      wait           prints "waiting" and sleeps until killed
    """
    peer = RawPeer(sys.argv[1])
    for command in sys.argv[2:]:
        word, _, number = command.partition(" ")
        if word == "hello":
            status = peer.hello()
            print("answer %s" % ("none" if status is None else status), flush=True)
        elif word == "header":
            peer.send(frame_header(int(number)))
            print("header sent", flush=True)
        elif word == "bytes":
            peer.send(b"x" * int(number))
            print("bytes sent", flush=True)
        elif word == "wait":
            print("waiting", flush=True)
            while True:
                signal.pause()


def start(test, name, commands, prefix=()):
    """This module as a process of the test (killed with it), run after prefix (a command that changes user)."""
    argv = list(prefix) + [sys.executable, os.path.abspath(__file__), socket_path(test.env)] + list(commands)
    process = harness.Process(name, argv, test.env)
    test.processes.append(process)
    return process


if __name__ == "__main__":
    main()
