"""A console that takes nothing never stops ashgrove: with standard output a pipe that nobody
reads, clients are still served, q and the control events end the program within a few seconds
with the exit code its run earned, and once the output is read again one line counts the lines
that were left out. On Linux, standard streams that the program was started without are
/dev/null, never a descriptor of the program's own."""

import array
import fcntl
import os
import re
import select
import signal
import subprocess
import termios
import time
import unittest

import harness
from harness import LOG, ON_WINE, SERVER_MENU, SHUTDOWN_LINES, tearDownModule  # noqa: F401

STARTING = "Starting server connections"
LEFT_OUT = re.compile(r"^\[\.\.\. (\d+) console lines? left out\]$")
F_SETPIPE_SZ = 1031
# A small pipe fills at once; the flood of lines below is more than it and the
# server's queue hold (64 KiB).
PIPE_SIZE = 4096
FLOOD = 5000
# Hard bound on an end that would otherwise never come; the program gives the
# console about three seconds.
END_BOUND = 20.0
# Wine turns only SIGINT into a console control event; it ends the process
# itself on SIGTERM.
CTRL_SIGNALS = ["SIGINT"] if ON_WINE else ["SIGINT", "SIGTERM"]


def setUpModule():
    # A job that a script started in the background ignores SIGINT, and its
    # children inherit that; reset here, it reaches the program as its default.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    harness.setUpModule()


class UnreadServer:
    """ashgrove with standard output a small pipe that is read only when the test says so."""

    def __init__(self, test):
        self.output, write_end = os.pipe()
        fcntl.fcntl(write_end, F_SETPIPE_SZ, PIPE_SIZE)
        path = harness.program_path("server/ashgrove")
        argv = harness.wine_argv([path]) if ON_WINE else [path]
        self.popen = subprocess.Popen(argv, env=test.env, stdin=subprocess.PIPE, stdout=write_end,
                                      stderr=subprocess.DEVNULL)
        os.close(write_end)
        test.addCleanup(self.close)
        self.seen = b""

    def type(self, text):
        self.popen.stdin.write(text.encode())
        self.popen.stdin.flush()

    def read_until(self, done, timeout=harness.LINE_TIMEOUT):
        """Reads the output until done(lines) holds for its whole lines; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.seen.decode("utf-8", "replace").replace("\r\n", "\n").split("\n")[:-1]
            if done(lines):
                return lines
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("output not as expected within %.0f s; tail %r" % (timeout, lines[-5:]))
            if select.select([self.output], [], [], left)[0]:
                chunk = os.read(self.output, 65536)
                if not chunk:
                    raise AssertionError("output ended; tail %r" % lines[-5:])
                self.seen += chunk

    def close(self):
        self.popen.kill()
        self.popen.wait()
        self.popen.stdin.close()
        os.close(self.output)


class UnreadConsoleTest(harness.TestCase):

    def flooded_server(self):
        """A serving server whose console has taken as much as it will and holds more queued."""
        server = UnreadServer(self)
        # Its menu first: the server writes it once its constructor has closed
        # the instance it makes to prove the pipe's parameters, which a client
        # opening the pipe before then could reach and be dropped with.
        server.read_until(lambda lines: len(lines) >= len(SERVER_MENU))
        # Every s writes the line "Starting server connections".
        server.type("s" * FLOOD)
        return server

    def serve_requests(self, server, count):
        """count clients, one request each, answered although the server's lines go nowhere."""
        try:
            peers = [self.connect_peer("peer-%d" % i) for i in range(count)]
            for i, peer in enumerate(peers):
                peer.send_text("unread %d" % i)
            for peer in peers:
                peer.expect_reply()
        except AssertionError as failure:
            # The server's own lines are what nobody reads here: say at least
            # whether it was still running, and so whether it ended or dropped the client.
            code = server.popen.poll()
            state = "still running" if code is None else "ended with code %d" % code
            raise AssertionError("%s\n  the server was %s" % (failure, state)) from None
        return peers

    def test_clients_are_served_and_the_left_out_lines_are_counted_once_output_is_read(self):
        server = self.flooded_server()
        self.serve_requests(server, 3)
        expected = FLOOD + 3  # every s line and the three requests' lines

        def accounted(lines):
            """Lines after the menu (the prompt stripped), and how many lines they write or count."""
            rest = lines[len(SERVER_MENU):]
            if rest and rest[0].startswith(harness.PROMPT):
                rest[0] = rest[0][len(harness.PROMPT):]
            total = 0
            for line in rest:
                left_out = LEFT_OUT.match(line)
                total += int(left_out.group(1)) if left_out else 1
            return rest, total

        lines = server.read_until(lambda lines: accounted(lines)[1] >= expected)
        self.assertEqual(lines[:len(SERVER_MENU)], SERVER_MENU)
        rest, total = accounted(lines)
        # Nothing lost silently: each line is written or counted, and a count
        # line stands where the lines it counts would have been.
        self.assertEqual(total, expected)
        # The console reads the flood while the pool serves the requests, so a
        # request's line may come before the queue is full, and then is
        # written where it came; every other written line is the flood's.
        written = [line for line in rest if not LEFT_OUT.match(line)]
        requests = [LOG.match(line).group(2) for line in written if line != STARTING and LOG.match(line)]
        self.assertEqual(len(written), written.count(STARTING) + len(requests), written[-5:])
        self.assertEqual(len(set(requests)), len(requests), requests)
        self.assertTrue(set(requests) <= {"unread %d" % i for i in range(3)}, requests)
        # The last lines found the queue full for good.
        self.assertTrue(LEFT_OUT.match(rest[-1]), rest[-1])
        self.assertGreater(int(LEFT_OUT.match(rest[-1]).group(1)), 3)

        # Output moves again: the next lines are written, in order.
        peer = self.connect_peer("after")
        peer.send_text("read again")
        peer.expect_reply()
        server.type("q")
        lines = server.read_until(lambda lines: lines[-1:] == [SHUTDOWN_LINES[-1]])
        after = lines[len(SERVER_MENU) + len(rest):]
        self.assertEqual(len(after), 1 + len(SHUTDOWN_LINES), after)
        self.assertEqual(LOG.match(after[0]).group(2), "read again")
        self.assertEqual(after[1:], SHUTDOWN_LINES)
        self.assertEqual(server.popen.wait(harness.EXIT_TIMEOUT), 0)

    def test_q_and_control_events_end_the_server_while_nobody_reads_its_output(self):
        with open(harness.program_path("server/ashgrove"), "rb") as program:
            if b"__tsan_init" in program.read():
                # ThreadSanitizer's _exit flushes stdout, and so waits for the
                # writer that the console holds up.
                self.skipTest("ThreadSanitizer's own end waits on standard output")
        for how in ["q"] + CTRL_SIGNALS:
            with self.subTest(how=how):
                self.reset()
                server = self.flooded_server()
                self.serve_requests(server, 1)
                began = time.monotonic()
                if how == "q":
                    server.type("q")
                else:
                    os.kill(server.popen.pid, getattr(signal, how))
                try:
                    code = server.popen.wait(END_BOUND)
                except subprocess.TimeoutExpired:
                    raise AssertionError("%s: still running %.0f s later" % (how, time.monotonic() - began))
                # The clean shutdown's code: lines given up are no failure of the run.
                self.assertEqual(code, 0, how)
                # What the pipe took is there, from its beginning.
                lines = server.read_until(lambda lines: len(lines) >= len(SERVER_MENU))
                self.assertEqual(lines[:len(SERVER_MENU)], SERVER_MENU)


@unittest.skipIf(ON_WINE, "descriptors of the Linux build")
class ClosedStandardStreamTest(harness.TestCase):

    def start_without(self, fd):
        path = harness.program_path("server/ashgrove")
        streams = {0: "stdin", 1: "stdout", 2: "stderr"}
        pipes = {name: subprocess.PIPE for name in streams.values()}
        del pipes[streams[fd]]
        process = subprocess.Popen([path], env=self.env, preexec_fn=lambda: os.close(fd), **pipes)
        self.addCleanup(self.end, process)
        return process

    def end(self, process):
        process.kill()
        process.communicate()

    def type_and_wait_until_read(self, process, text):
        """Types text and waits until the server has taken it from its input.
        By then its constructor has closed the instance it makes to prove the
        pipe's parameters, which a client opening the pipe before then could
        reach and be dropped with; with standard output gone, its menu cannot
        tell."""
        process.stdin.write(text)
        process.stdin.flush()
        deadline = time.monotonic() + harness.CONNECT_TIMEOUT
        left = array.array("i", [len(text)])
        while left[0] > 0:
            if time.monotonic() > deadline:
                raise AssertionError("the server did not read %r within %.0f s" % (text, harness.CONNECT_TIMEOUT))
            time.sleep(0.01)
            # Both ends of a pipe say how much it holds.
            fcntl.ioctl(process.stdin.fileno(), termios.FIONREAD, left)

    def descriptor(self, process, fd):
        return os.readlink("/proc/%d/fd/%d" % (process.pid, fd))

    def test_closed_output_streams_are_dev_null_and_serving_goes_on(self):
        for fd in (1, 2):
            with self.subTest(fd=fd):
                self.reset()
                process = self.start_without(fd)
                self.type_and_wait_until_read(process, b"s")
                # Served: the log line went to the closed console, and nowhere else.
                peer = self.connect_peer()
                peer.send_text("into the void")
                peer.expect_reply()
                self.assertEqual(self.descriptor(process, fd), "/dev/null")
                process.stdin.write(b"q")
                process.stdin.flush()
                self.assertEqual(process.wait(harness.EXIT_TIMEOUT), 0)

    def test_closed_input_is_an_empty_one_and_ends_the_server_as_q_does(self):
        process = self.start_without(0)
        out, _ = process.communicate(timeout=harness.EXIT_TIMEOUT)
        self.assertEqual(out.decode().split("\n"),
                         SERVER_MENU + [harness.PROMPT + SHUTDOWN_LINES[0]] + SHUTDOWN_LINES[1:] + [""])
        self.assertEqual(process.returncode, 0)


if __name__ == "__main__":
    unittest.main()
