"""What one request may cost ashgrove: a request over the largest size is refused as soon as its
size is known, with one line and nothing allocated; a long request's memory is given back once its
sender has left; a request that cannot be allocated drops only its own connection, with one line."""

import re
import resource
import time
import unittest

import harness
import raw_peer
import service_checks
from harness import LOG, ON_WINE, setUpModule, tearDownModule  # noqa: F401

MAX_REQUEST = 256 << 20   # protocol::maxRequestSize
DROPPED = re.compile(r"^Connection dropped: Function returned error code: (\d+)\. (.*)$")
EXCEEDS_MAX_SIZE = 4336   # ERROR_MESSAGE_EXCEEDS_MAX_SIZE
NOT_ENOUGH_MEMORY = 8
SEND_FAILED = re.compile(r"^(send|read) error (\d+)$")
BOUND = 120.0


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


def sanitized(path):
    """A sanitizer's runtime reserves and touches memory of its own."""
    with open(path, "rb") as program:
        image = program.read()
    return any(mark in image for mark in (b"__asan_init", b"__tsan_init", b"__ubsan_handle"))


class RequestCostTest(harness.TestCase):

    def skip_if_sanitized(self):
        if sanitized(harness.program_path("server/ashgrove")):
            self.skipTest("a sanitizer's own memory hides the server's")

    def test_request_over_the_largest_size_is_refused_at_once_while_others_are_served(self):
        self.skip_if_sanitized()
        size = MAX_REQUEST + 2
        server = self.start_serving_server()
        others = [self.connect_peer("other-%d" % i) for i in range(3)]
        service_checks.serve_each(self, server, others, "before")
        peak_before = status_kib(server.popen.pid, "VmHWM")
        sender = self.connect_peer("too-long")
        sender.send("sendfill %d 4100" % size)
        match, _ = server.expect_match(DROPPED, timeout=BOUND)
        self.assertEqual(match.groups(), (str(EXCEEDS_MAX_SIZE), "CNamedPipeWorker::CompleteRead message of %d "
                                          "bytes, more than %d" % (size, MAX_REQUEST)))
        # Its connection is gone: the write, or the reader waiting for a reply, fails.
        sender.expect_match(SEND_FAILED, timeout=BOUND)
        service_checks.serve_each(self, server, others, "after")
        # Nothing of it was allocated.
        grown_kib = status_kib(server.popen.pid, "VmHWM") - peak_before
        self.assertLess(grown_kib, 32 << 10, "peak resident memory grew by %d KiB" % grown_kib)

    @unittest.skipIf(ON_WINE, "a raw peer needs the Linux pipe's Unix socket")
    def test_raw_peer_announcing_the_longest_frame_is_refused_at_once(self):
        server = self.start_serving_server()
        peer = raw_peer.RawPeer(raw_peer.socket_path(self.env))
        self.addCleanup(peer.close)
        self.assertEqual(peer.hello(), raw_peer.HELLO_OK)
        peer.send(raw_peer.frame_header(0xFFFFFFFF) + b"x" * 300)
        match, _ = server.expect_match(DROPPED)
        self.assertEqual(match.groups(), (str(EXCEEDS_MAX_SIZE), "CNamedPipeWorker::CompleteRead message of %d "
                                          "bytes, more than %d" % (0xFFFFFFFF, MAX_REQUEST)))
        self.assertTrue(peer.closed(), "the refused peer's connection stayed")
        service_checks.serve_each(self, server, [self.connect_peer()], "after")

    def test_idle_server_gives_a_long_requests_memory_back_once_its_sender_left(self):
        self.skip_if_sanitized()
        size = 200 << 20
        server = self.start_serving_server()
        peer = self.connect_peer()
        service_checks.serve_each(self, server, [peer], "warm")
        before_kib = status_kib(server.popen.pid, "VmRSS")
        peer.send("sendfill %d 4100" % size)
        peer.expect("sent %d" % size, timeout=BOUND)
        # Gone within the handler's second: its reply cannot be written and
        # the slot is released.
        peer.send("vanish")
        server.expect_match(LOG, timeout=BOUND)
        deadline = time.monotonic() + 15.0
        while True:
            grown_kib = status_kib(server.popen.pid, "VmRSS") - before_kib
            if grown_kib < 32 << 10:
                break
            self.assertLess(time.monotonic(), deadline, "still %d KiB more resident" % grown_kib)
            time.sleep(0.2)
        later = self.connect_peer("later")
        service_checks.serve_each(self, server, [later], "later")

    @unittest.skipIf(ON_WINE, "an address-space limit on the Linux build")
    def test_request_that_cannot_be_allocated_drops_only_its_connection_with_code_8(self):
        self.skip_if_sanitized()
        server = self.start_serving_server()
        peer = self.connect_peer()
        other = self.connect_peer("other")
        service_checks.serve_each(self, server, [peer, other], "warm")
        pid = server.popen.pid
        # Room for what the server holds, not for a 100 MiB request.
        limit = (status_kib(pid, "VmSize") + (40 << 10)) << 10
        _, hard = resource.prlimit(pid, resource.RLIMIT_AS)
        resource.prlimit(pid, resource.RLIMIT_AS, (limit, hard))
        peer.send("sendfill %d 4100" % (100 << 20))
        match, _ = server.expect_match(DROPPED, timeout=BOUND)
        self.assertEqual(match.groups(), (str(NOT_ENOUGH_MEMORY), "CNamedPipeWorker::CompleteRead HeapReAlloc"))
        peer.expect_match(SEND_FAILED, timeout=BOUND)
        service_checks.serve_each(self, server, [other], "beside")
        resource.prlimit(pid, resource.RLIMIT_AS, (hard, hard))
        server.quit()
        server.expect_exit(0)


if __name__ == "__main__":
    unittest.main()
