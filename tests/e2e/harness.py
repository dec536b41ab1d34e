"""Runs ashgrove, birchwick and pipe_peer as processes for the end-to-end tests.

Each process gets pipes on its standard input and output; a reader thread per
stream collects the output with arrival times, and the tests read it line by
line with deadlines. Everything a test started is killed when the test ends,
also when it fails.

Environment (set by tests/CMakeLists.txt):
  E2E_PLATFORM  linux: the native build, one pipe namespace per test case
                (WINAPI_PIPE_ROOT); wine: the .exe files under Wine, one
                prefix (one pipe namespace) per test module
  E2E_BIN_DIR   build folder holding server/, client/ and tests/
  E2E_WINE      the wine binary (wine only)
  E2E_TMP       scratch folder for pipe roots and prefixes
"""

import bisect
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

PLATFORM = os.environ.get("E2E_PLATFORM", "linux")
BIN_DIR = os.environ.get("E2E_BIN_DIR", "")
WINE = os.environ.get("E2E_WINE", "/usr/lib/wine/wine64")
TMP = os.environ.get("E2E_TMP") or tempfile.gettempdir()

ON_WINE = PLATFORM == "wine"

# Generous: the machines are shared and the suites run in parallel.
LINE_TIMEOUT = 30.0
EXIT_TIMEOUT = 30.0
# A reply comes no sooner than one second after its request; the rest is
# allowance for clocks.
HANDLER_DELAY = 0.9

SERVER_MENU = ["Make a choice:", "==============", "s: start serving", "q: quit", ""]
CLIENT_MENU = ["Make a choice:", "==============", "q: quit", "1: send 1 message",
               "5: send 5 messages", "50: send 50 messages"]
PROMPT = "Choice: "
SHUTDOWN_LINES = ["Initiating shutdown", "Waiting until everything is shutdown", "Shutdown finished"]
PIPE_NAME = "\\\\.\\Pipe\\NamedPipe"
NO_SERVER_LINE = "Function returned error code: 2. CreateFileW " + PIPE_NAME
BUSY_LINE = "Function returned error code: 231. CreateFileW " + PIPE_NAME

REPLY = re.compile(r"^Message answered by thread (\d+)$")
LOG = re.compile(r"^Thread (\d+) recieved: (.*)$", re.S)
PEER_REPLY = re.compile(r"^reply (\d+) Message answered by thread (\d+)$")
PEER_REQUEST = re.compile(r"^request (\d+) (\d+) (.*)$", re.S)
# An open finds no instance waiting for a moment now and then: 2 right after
# "Starting server connections" (printed before the first instance exists) and
# during the server's retry pause with none left, 231 between one accept and
# the next instance. Helpers that only need a connection retry these.
TRANSIENT_OPEN_ERRORS = (2, 231)
# birchwick's exit code once it has reported a failure (a failed open or
# write, a failed read); 0 is left for a clean q or end of input.
CLIENT_FAILED = 1
CONNECT_TIMEOUT = 30.0

# A sanitizer's report on a program's stderr fails the test, also when the
# program was killed before its exit code could tell.
SANITIZER_REPORT = re.compile(r"(ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|"
                              r"ThreadSanitizer: |runtime error: )")

# Wine writes these on stderr; they say nothing about the program. Its
# debug lines carry a thread id only when one is asked for.
WINE_NOISE = re.compile(r"^(wine: |wineserver: |([0-9a-f]{4}:)?(err|fixme|warn|trace):|.*nodrv_|"
                        r"Application tried to create a window|libEGL|MESA)")
# What Wine says when a start fails on the address of its shared user data.
WINE_NO_SHARED_DATA = "failed to map the shared user data"


def _wine_env(prefix):
    env = dict(os.environ)
    # Quiet but for the memory errors of a failing start, which Wine only
    # writes on that channel before it exits with code 1.
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all,err+virtual", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    return env


def _fixed_layout():
    """setarch -R where this machine allows it, else nothing.

    Without Wine's preloader (Debian ships it apart, in wine64-preloader),
    Wine reserves its fixed addresses only once its loader runs. The loader
    is linked at 0x7d000000, and the kernel starts its brk heap at a random
    point up to 1 GiB above it on x86-64: about one start in several
    thousand finds the heap on the page 0x7ffe0000, where Wine maps its
    shared user data, and ends at once with exit code 1. Without address
    randomization the heap starts right after the loader, clear of it.
    """
    setarch = shutil.which("setarch")
    if setarch is None:
        return []
    try:
        works = subprocess.run([setarch, "-R", "true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        works = False
    # A sandbox may forbid the personality; the fault then stays, and a
    # failed start says so (see WINE_NO_SHARED_DATA).
    return [setarch, "-R"] if works else []


_launcher = None


def wine_argv(args):
    """The command that runs args (a Windows program and its arguments) under Wine."""
    global _launcher
    if _launcher is None:
        _launcher = _fixed_layout()
    return _launcher + [WINE] + list(args)


def _wineserver():
    return os.path.join(os.path.dirname(WINE), "wineserver")


class WinePrefix:
    """One Wine prefix with a persistent wineserver, so that starts are fast."""

    def __init__(self, label):
        os.makedirs(TMP, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="wine-%s-" % label, dir=TMP)
        self.path = os.path.join(self.root, "pfx")
        os.mkdir(self.path)
        self.env = _wine_env(self.path)
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Persistent for a while after the last process, not forever: a module
        # killed before its teardown leaves no server behind for long.
        subprocess.run([_wineserver(), "-p30"], env=self.env, timeout=60, check=True, **quiet)
        # Filling the prefix takes seconds; every later start in it is fast.
        subprocess.run(wine_argv(["wineboot", "-i"]), env=self.env, timeout=300, check=True, **quiet)

    def close(self):
        subprocess.run([_wineserver(), "-k"], env=self.env, timeout=60, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.root, ignore_errors=True)


_prefix = None


def setUpModule():
    """Import into each test module: one Wine prefix per module."""
    global _prefix
    if ON_WINE:
        _prefix = WinePrefix(label=str(os.getpid()))


def tearDownModule():
    global _prefix
    if _prefix is not None:
        _prefix.close()
        _prefix = None


def wire_size(text):
    """Bytes of text and its NUL in UTF-16."""
    return len(text.encode("utf-16-le")) + 2


def program_path(relative):
    path = os.path.join(BIN_DIR, relative)
    return path + ".exe" if ON_WINE else path


class Line:
    def __init__(self, text, arrived):
        self.text = text
        self.time = arrived

    def __repr__(self):
        return repr(self.text)


class Process:
    """A started program: type into its standard input, read its output."""

    def __init__(self, name, argv, env):
        self.name = name
        self.popen = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, bufsize=0)
        self._cond = threading.Condition()
        self._data = bytearray()
        self._chunk_ends = []   # offset after each chunk, with its arrival time
        self._chunk_times = []
        self._pos = 0           # what the test has consumed
        self._eof = False
        self._stderr = []
        self._wine_lines = []  # left out of _stderr, but shown when a program ends unexpectedly
        self._threads = [threading.Thread(target=self._pump_stdout, daemon=True),
                         threading.Thread(target=self._pump_stderr, daemon=True)]
        for thread in self._threads:
            thread.start()

    # -- reader threads --

    # Each reader closes its own stream at the end of it: a stream closed under
    # a reader would free its descriptor number for the next program's pipe,
    # and the reader would go on to take that program's output.

    def _pump_stdout(self):
        fd = self.popen.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            now = time.monotonic()
            with self._cond:
                if not chunk:
                    self.popen.stdout.close()
                    self._eof = True
                    self._cond.notify_all()
                    return
                self._data += chunk
                self._chunk_ends.append(len(self._data))
                self._chunk_times.append(now)
                self._cond.notify_all()

    def _pump_stderr(self):
        for raw in iter(self.popen.stderr.readline, b""):
            text = raw.decode("utf-8", "backslashreplace").rstrip("\r\n")
            if not (ON_WINE and WINE_NOISE.match(text)):
                self._stderr.append(text)
            else:
                self._wine_lines = (self._wine_lines + [text])[-10:]
        self.popen.stderr.close()

    # -- input --

    def type(self, text):
        """Writes text to the program's standard input as it stands (no line end added)."""
        try:
            self.popen.stdin.write(text.encode("utf-8"))
            self.popen.stdin.flush()
        except (BrokenPipeError, OSError) as error:
            raise AssertionError("%s: cannot type %r: %s%s" % (self.name, text, error, self._context()))
        return time.monotonic()

    def send(self, line):
        """Types one line; returns the moment it was written."""
        return self.type(line + "\n")

    def close_input(self):
        try:
            self.popen.stdin.close()
        except OSError:
            pass

    # -- output --

    def _context(self):
        seen = self._data[max(0, self._pos - 400):self._pos].decode("utf-8", "backslashreplace")
        rest = self._data[self._pos:].decode("utf-8", "backslashreplace")
        text = "\n  consumed so far (tail): %r\n  not yet consumed: %r" % (seen, rest)
        if self._stderr:
            text += "\n  stderr: %r" % self._stderr[-10:]
        return text

    def _how_it_ended(self):
        """The exit code of a program whose output ended, and what Wine said on stderr meanwhile."""
        try:
            code = self.popen.wait(timeout=5)
        except subprocess.TimeoutExpired:
            code = "none yet"
        # Wine's last words may still be on their way through stderr.
        self._threads[1].join(2.0)
        text = "\n  exit code: %s" % code
        if self._wine_lines:
            text += "\n  wine's stderr: %r" % self._wine_lines
        if any(WINE_NO_SHARED_DATA in line for line in self._wine_lines):
            text += ("\n  Wine could not start the program: the page of its shared user data was taken, "
                     "as the loader's heap takes it now and then when addresses are randomized "
                     "(run Wine under setarch -R, or install Wine's preloader)")
        return text

    def _stacks(self):
        """Where a silent Linux program's threads are, when gdb is there to tell."""
        gdb = shutil.which("gdb")
        if ON_WINE or gdb is None or self.popen.poll() is not None:
            return ""
        try:
            dump = subprocess.run([gdb, "-p", str(self.popen.pid), "-batch", "-nx",
                                   "-ex", "thread apply all bt"],
                                  capture_output=True, text=True, timeout=60).stdout
        except (OSError, subprocess.TimeoutExpired):
            return ""
        frames = [line for line in dump.splitlines() if line.startswith(("Thread ", "#"))]
        return "\n  threads:\n    " + "\n    ".join(frames)

    def _wait_for(self, ready, timeout, what):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                result = ready()
                if result is not None:
                    return result
                remaining = deadline - time.monotonic()
                if self._eof:
                    raise AssertionError("%s: output ended while waiting for %s%s%s"
                                         % (self.name, what, self._context(), self._how_it_ended()))
                if remaining <= 0:
                    raise AssertionError("%s: no %s within %.0f s%s%s"
                                         % (self.name, what, timeout, self._context(), self._stacks()))
                self._cond.wait(remaining)

    def _arrival(self, offset):
        return self._chunk_times[bisect.bisect_left(self._chunk_ends, offset)]

    def read_line(self, timeout=LINE_TIMEOUT, what="line"):
        """The next whole line, without its line end, with the time it arrived."""
        def ready():
            end = self._data.find(b"\n", self._pos)
            if end < 0:
                return None
            raw = bytes(self._data[self._pos:end])
            arrived = self._arrival(end + 1)
            self._pos = end + 1
            if ON_WINE and raw.endswith(b"\r"):
                raw = raw[:-1]
            return Line(raw.decode("utf-8", "backslashreplace"), arrived)
        return self._wait_for(ready, timeout, what)

    def has_line(self):
        """Whether a whole line has come that the test has not read yet."""
        with self._cond:
            return self._data.find(b"\n", self._pos) >= 0

    def expect(self, text, timeout=LINE_TIMEOUT):
        """Asserts that the next line is exactly text; returns its Line."""
        line = self.read_line(timeout, "line %r" % text)
        if line.text != text:
            raise AssertionError("%s: expected line %r, got %r%s" % (self.name, text, line.text, self._context()))
        return line

    def expect_lines(self, texts, timeout=LINE_TIMEOUT):
        return [self.expect(text, timeout) for text in texts]

    def expect_match(self, pattern, timeout=LINE_TIMEOUT, what=None):
        """Asserts that the next line matches pattern; returns the match and the Line."""
        line = self.read_line(timeout, what or "line matching %r" % pattern.pattern)
        match = pattern.match(line.text)
        if not match:
            raise AssertionError("%s: expected a line matching %r, got %r%s"
                                 % (self.name, pattern.pattern, line.text, self._context()))
        return match, line

    def expect_text(self, text, timeout=LINE_TIMEOUT):
        """Asserts that the output goes on with exactly text, with no line end (a prompt)."""
        want = text.encode("utf-8")

        def ready():
            have = self._data[self._pos:self._pos + len(want)]
            if len(have) < len(want) and want.startswith(bytes(have)):
                return None
            self._pos += len(have)
            return bytes(have)
        got = self._wait_for(ready, timeout, "text %r" % text)
        if got != want:
            raise AssertionError("%s: expected %r, got %r%s" % (self.name, text, got, self._context()))

    def assert_quiet(self, seconds):
        """Asserts that nothing more is written within seconds (a lower bound on silence)."""
        time.sleep(seconds)
        with self._cond:
            if len(self._data) > self._pos:
                raise AssertionError("%s: unexpected output%s" % (self.name, self._context()))

    def expect_end(self, timeout=EXIT_TIMEOUT):
        """Asserts that the output ends with nothing left unread."""
        def ready():
            return True if self._eof else None
        self._wait_for(ready, timeout, "end of output")
        with self._cond:
            if len(self._data) > self._pos:
                raise AssertionError("%s: unexpected output before its end%s" % (self.name, self._context()))

    # -- life --

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        """Waits for the process to end; returns its exit code."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("%s: still running after %.0f s%s" % (self.name, timeout, self._context()))

    def expect_exit(self, code=0, timeout=EXIT_TIMEOUT):
        self.expect_end(timeout)
        got = self.wait_exit(timeout)
        if got != code:
            raise AssertionError("%s: exit code %r, expected %r%s" % (self.name, got, code, self._context()))

    def running(self):
        return self.popen.poll() is None

    def sanitizer_reports(self):
        """The stderr lines in which a sanitizer reported a fault."""
        return [line for line in self._stderr if SANITIZER_REPORT.search(line)]

    def kill(self):
        if self.popen.poll() is None:
            self.popen.kill()
        try:
            self.popen.wait(EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        # All of stderr, for sanitizer_reports. Under Wine a wineserver that the
        # process started may hold the stream open; nothing there is sanitized.
        self._threads[1].join(1.0 if ON_WINE else EXIT_TIMEOUT)
        try:
            self.popen.stdin.close()
        except OSError:
            pass


class Server(Process):
    """ashgrove."""

    def expect_menu(self):
        self.expect_lines(SERVER_MENU)
        self.expect_text(PROMPT)

    def start_serving(self):
        self.type("s")
        self.expect("Starting server connections")

    def quit(self):
        self.type("q")
        self.expect_lines(SHUTDOWN_LINES)


class Client(Process):
    """birchwick."""

    def expect_menu(self):
        self.expect_lines(CLIENT_MENU)
        self.expect_text(PROMPT)


class Peer(Process):
    """pipe_peer in either role."""

    def set_reply(self, command):
        """A server peer answers every later request as command says (reply, replybytes, replydefault)."""
        self.send(command)
        self.expect("reply set")

    def send_text(self, text):
        """A client peer writes text as one request; returns the moment it was typed."""
        typed = self.send("send " + text)
        self.expect("sent %d" % wire_size(text))
        return typed

    def expect_reply(self):
        """The next line is a server reply: returns its thread id and the Line."""
        match, line = self.expect_match(PEER_REPLY)
        thread = match.group(2)
        if int(match.group(1)) != wire_size("Message answered by thread " + thread):
            raise AssertionError("%s: reply of %s bytes for %r" % (self.name, match.group(1), line.text))
        return thread, line


class TestCase(unittest.TestCase):
    """Starts programs in a pipe namespace of the test's own; kills them at the end."""

    def setUp(self):
        self.processes = []
        self.addCleanup(self._kill_all)
        if ON_WINE and _prefix is None:
            raise AssertionError("harness.setUpModule was not imported into the test module")
        self.reset()

    def reset(self):
        """Kills what the test started so far and starts over in a clean namespace."""
        self._kill_all()
        if ON_WINE:
            # One prefix per module; killed processes take their instances with them.
            self.env = _prefix.env
            return
        os.makedirs(TMP, exist_ok=True)
        # A pipe is a socket file in the root, and socket paths are short
        # (108 bytes): a deep build folder gives way to the system's temp.
        base = TMP if len(TMP) < 70 else tempfile.gettempdir()
        scratch = tempfile.mkdtemp(prefix="e2e-", dir=base)
        self.addCleanup(shutil.rmtree, scratch, True)
        self.env = dict(os.environ)
        # winapi creates the root itself (mode 0700); it must not exist yet.
        self.env["WINAPI_PIPE_ROOT"] = os.path.join(scratch, "p")

    def _kill_all(self):
        reports = []
        for process in reversed(self.processes):
            process.kill()
            reports += ["%s: %s" % (process.name, line) for line in process.sanitizer_reports()]
        self.processes = []
        if reports:
            raise AssertionError("sanitizer reports:\n  " + "\n  ".join(reports[:20]))

    def _start(self, kind, name, relative, args=()):
        path = program_path(relative)
        if not os.path.exists(path):
            raise AssertionError("%s is not built (E2E_BIN_DIR=%r)" % (path, BIN_DIR))
        argv = wine_argv([path] + list(args)) if ON_WINE else [path] + list(args)
        process = kind(name, argv, self.env)
        self.processes.append(process)
        return process

    def start_server(self, name="ashgrove"):
        server = self._start(Server, name, "server/ashgrove")
        server.expect_menu()
        return server

    def start_serving_server(self):
        server = self.start_server()
        server.start_serving()
        return server

    def start_client(self, name="birchwick", menu=True):
        """birchwick; with menu, asserts that it connected and showed its menu."""
        client = self._start(Client, name, "client/birchwick")
        if menu:
            client.expect_menu()
        return client

    def start_peer_server(self, name="peer-server"):
        peer = self._start(Peer, name, "tests/pipe_peer", ["server"])
        peer.expect("listening")
        return peer

    def start_peer_client(self, name="peer-client", open=True):
        peer = self._start(Peer, name, "tests/pipe_peer", ["client"])
        if open:
            peer.send("open")
            peer.expect("open ok")
        return peer

    def connect_client(self, name="birchwick"):
        """birchwick connected to the server, retried while no instance is waiting."""
        transient = ["Function returned error code: %d. CreateFileW %s" % (code, PIPE_NAME)
                     for code in TRANSIENT_OPEN_ERRORS]
        deadline = time.monotonic() + CONNECT_TIMEOUT
        while True:
            client = self.start_client(name, menu=False)
            first = client.read_line(what="menu or error line")
            if first.text not in transient or time.monotonic() > deadline:
                break
            client.expect_exit(CLIENT_FAILED)
            time.sleep(0.1)
        if first.text != CLIENT_MENU[0]:
            raise AssertionError("%s: could not connect: %r%s" % (name, first.text, client._context()))
        client.expect_lines(CLIENT_MENU[1:])
        client.expect_text(PROMPT)
        return client

    def connect_peer(self, name="peer-client", peer=None, timeout=CONNECT_TIMEOUT):
        """A pipe_peer client whose open succeeded, retried while no instance is waiting."""
        peer = peer or self.start_peer_client(name, open=False)
        deadline = time.monotonic() + timeout
        while True:
            peer.send("open")
            result = peer.read_line(what="open result").text
            if result == "open ok":
                return peer
            if result not in ["open error %d" % code for code in TRANSIENT_OPEN_ERRORS] or time.monotonic() > deadline:
                raise AssertionError("%s: could not open the pipe: %r" % (peer.name, result))
            time.sleep(0.1)

    def assert_no_server(self):
        """A client opening the pipe now is told that no instance exists."""
        client = self.start_client("late-client", menu=False)
        client.expect(NO_SERVER_LINE)
        client.expect_exit(CLIENT_FAILED)
