"""ashgrove never stops serving silently: shortages waited out and reported, a second server on the
name serving beside the first, console output that is gone, a very long request, and exit codes."""

import os
import resource
import select
import subprocess
import time
import unittest

import harness
import service_checks
from harness import LOG, ON_WINE, SERVER_MENU, setUpModule, tearDownModule  # noqa: F401

PIPE_NAME = harness.PIPE_NAME
STARTING = "Starting server connections"
TOO_MANY_OPEN_FILES = 4
SIGPIPE = 13


def failure_line(code, call):
    return "Function returned error code: %d. %s %s" % (code, call, PIPE_NAME)


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def sanitized(path):
    """Whether a program was built with a sanitizer, whose runtime needs descriptors and memory of its own."""
    with open(path, "rb") as program:
        image = program.read()
    return any(mark in image for mark in (b"__asan_init", b"__tsan_init", b"__ubsan_handle"))


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(name + ":"):
                return line.split(":", 1)[1].strip()
    raise AssertionError("no %s in /proc/%d/status" % (name, pid))


# Faults of the Linux build only: descriptor limits, a name that another
# process holds (test_two_servers has both builds share one), SIGPIPE, /proc's figures.
@unittest.skipIf(ON_WINE, "faults of the Linux build")
class ShortageAndNameTest(harness.TestCase):

    def test_descriptor_shortage_is_waited_out_and_reported_once_each_way(self):
        if sanitized(harness.program_path("server/ashgrove")):
            # UBSan checks memory through a pipe of its own; with no descriptor
            # left it reports a fault that is not there and ends the program.
            self.skipTest("a sanitizer runtime cannot run out of descriptors")
        server = self.start_serving_server()
        present = [self.connect_peer("present-%d" % i) for i in range(4)]
        # Every pool thread has served once, so what the server holds from here
        # on is its descriptors per connection and the waiting instance.
        service_checks.serve_each(self, server, present, "warm")
        pid = server.popen.pid
        limit = open_descriptors(pid) + 1
        _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))

        # Ten clients in all: the next one takes the last descriptor, and the
        # instance after it cannot be created.
        newcomers = [self.start_peer_client("newcomer-%d" % i, open=False) for i in range(6)]
        for peer in newcomers:
            peer.send("open")
        results = {peer: peer.read_line(what="open result").text for peer in newcomers}
        server.expect(failure_line(TOO_MANY_OPEN_FILES, "CreateNamedPipeW"))
        admitted = [peer for peer in newcomers if results[peer] == "open ok"]
        refused = [peer for peer in newcomers if results[peer] == "open error 231"]
        self.assertEqual(len(admitted) + len(refused), len(newcomers), results.values())
        self.assertTrue(refused, "the limit never bit")

        # A few retry pauses later: no second report, and everyone connected
        # keeps a working connection.
        time.sleep(2.5)
        service_checks.serve_each(self, server, present + admitted, "short")

        for peer in present + admitted:
            peer.send("exit")
            peer.expect_exit(0)
        server.expect("Serving resumed after error code: %d" % TOO_MANY_OPEN_FILES)
        later = self.connect_peer("later")
        service_checks.serve_each(self, server, [later], "resumed")
        server.quit()
        server.expect_exit(0)

    def test_second_server_on_the_same_name_serves_beside_the_first(self):
        first = self.start_server("first")
        second = self.start_server("second")
        first.start_serving()
        peer = self.connect_peer("peer")
        service_checks.serve_each(self, first, [peer], "first")
        # As on Windows, a second process adds instances of the name; the
        # first one's waiting instance has listened longer than the second's.
        second.start_serving()
        newcomers = [self.connect_peer("newcomer-%d" % i) for i in range(2)]
        owners = service_checks.serve_each_across(self, [first, second], [peer] + newcomers, "both")
        self.assertEqual(owners, [0, 0, 1])
        for server in (first, second):
            server.quit()
            server.expect_exit(0)

    def test_no_program_can_be_killed_by_sigpipe(self):
        # The harness starts programs with SIGPIPE at its default, so an
        # ignored one comes from the program itself, before main.
        server = self.start_serving_server()
        # Each has answered, so each is in main.
        programs = [server, self.connect_client(), self.connect_peer()]
        for program in programs:
            with self.subTest(program=program.name):
                ignored = int(status_field(program.popen.pid, "SigIgn"), 16)
                self.assertTrue(ignored & (1 << (SIGPIPE - 1)), "SigIgn %x" % ignored)

    def test_hundred_mib_request_costs_about_its_size(self):
        if sanitized(harness.program_path("server/ashgrove")):
            self.skipTest("a sanitizer's shadow memory counts in the peak")
        size = 100 * 1024 * 1024
        server = self.start_serving_server()
        peer = self.connect_peer()
        # UTF-16 "A" without a NUL: 52428800 characters.
        peer.send("sendfill %d 4100" % size)
        peer.expect("sent %d" % size, timeout=120)
        match, line = server.expect_match(LOG, timeout=120)
        self.assertEqual(match.group(2), "A" * 1024 + " [... %d more characters]" % (size // 2 - 1024))
        thread, _ = peer.expect_reply()
        self.assertEqual(thread, match.group(1))
        peak_kib = int(status_field(server.popen.pid, "VmHWM").split()[0])
        self.assertLess(peak_kib * 1024, 3 * size, "peak resident memory")
        service_checks.serve_each(self, server, [peer], "after")
        server.quit()
        server.expect_exit(0)


class ClosedOutputTest(harness.TestCase):
    """The server's standard output is a pipe whose reader goes away."""

    def start_with_own_output(self):
        read_end, write_end = os.pipe()
        path = harness.program_path("server/ashgrove")
        argv = harness.wine_argv([path]) if ON_WINE else [path]
        process = subprocess.Popen(argv, env=self.env, stdin=subprocess.PIPE, stdout=write_end,
                                   stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.addCleanup(process.kill)
        return process, read_end

    def read_until(self, fd, text, timeout=harness.LINE_TIMEOUT):
        seen = b""
        deadline = time.monotonic() + timeout
        while text.encode() not in seen:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "no %r in %r" % (text, seen))
            if select.select([fd], [], [], left)[0]:
                chunk = os.read(fd, 4096)
                self.assertTrue(chunk, "output ended before %r: %r" % (text, seen))
                seen += chunk

    def test_server_goes_on_serving_when_its_output_is_gone(self):
        process, output = self.start_with_own_output()
        self.read_until(output, SERVER_MENU[0])
        process.stdin.write(b"s")
        process.stdin.flush()
        self.read_until(output, STARTING)
        os.close(output)

        # Each request's log line now fails to be written; the replies still come.
        peer = self.connect_peer()
        for number in range(3):
            peer.send_text("unseen %d" % number)
            peer.expect_reply()
        process.stdin.write(b"q")
        process.stdin.flush()
        self.assertEqual(process.wait(harness.EXIT_TIMEOUT), 0)


if __name__ == "__main__":
    unittest.main()
