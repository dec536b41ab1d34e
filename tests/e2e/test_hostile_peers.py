"""Peers that do not play by the pipe's rules: raw sockets that send garbage,
nothing, or announce a huge message and stall; and a request whose bytes look
like the pipe's own framing. Each costs at most its own slot."""

import os
import struct
import time
import unittest

import harness
import raw_peer
import service_checks
from harness import LOG, ON_WINE, setUpModule, tearDownModule  # noqa: F401

LINUX_ONLY = "raw peers need the Linux pipe's Unix socket"
MAX_REQUEST = 256 << 20   # protocol::maxRequestSize


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


def runs_under_tsan(pid):
    """ThreadSanitizer's allocator writes every block it hands out, calloc's too."""
    with open("/proc/%d/maps" % pid) as maps:
        return any("libtsan" in line for line in maps)


class HostilePeersTest(harness.TestCase):

    def raw(self):
        peer = raw_peer.RawPeer(raw_peer.socket_path(self.env))
        self.addCleanup(peer.close)
        return peer

    def raw_taken(self, timeout=30.0):
        """A raw peer that got an instance. Right after an accept the server has
        no instance waiting yet and answers busy, as for any client: try again."""
        deadline = time.monotonic() + timeout
        while True:
            peer = self.raw()
            status = peer.hello()
            if status != raw_peer.HELLO_BUSY or time.monotonic() > deadline:
                self.assertEqual(status, raw_peer.HELLO_OK)
                return peer
            peer.close()
            time.sleep(0.1)

    @unittest.skipIf(ON_WINE, LINUX_ONLY)
    def test_peers_without_a_valid_hello_hold_nothing(self):
        server = self.start_serving_server()
        bad_magic = struct.pack("=IHH", raw_peer.MAGIC ^ 1, raw_peer.VERSION, raw_peer.ACCESS_READ_WRITE)
        openings = [
            ("garbage", b"GET / HTTP/1.0\r\n\r\n"),
            ("wrong magic", bad_magic),
            ("wrong version", struct.pack("=IHH", raw_peer.MAGIC, 7, raw_peer.ACCESS_READ_WRITE)),
            ("half a hello", raw_peer.HELLO[:5]),
            ("nothing", b""),
        ]
        peers = []
        for what, data in openings:
            for _ in range(3):
                peer = self.raw()
                peer.send(data)
                peers.append((what, peer))
        # More silent ones than the server greets at a time: real clients wait, not fail.
        silent = [self.raw() for _ in range(80)]

        # While all of them are connected, ten real clients take every instance and are served.
        service_checks.assert_full_service(self, server, tag="beside")
        for what, peer in peers + [("nothing", peer) for peer in silent]:
            self.assertTrue(peer.hung_up(), "%s: not dropped, or answered" % what)
        self.assertTrue(server.running())

    @unittest.skipIf(ON_WINE, LINUX_ONLY)
    def test_peer_that_announces_a_huge_message_and_stalls(self):
        cases = [
            # (announced length, bytes sent): fewer than a read's 256 keep the read
            # waiting; more make a pool thread fetch the rest of the message, until
            # it gives up at the end of the rest's first window with a line on the
            # console; a length over the largest request is refused at once.
            (0xFFFFFFF0, 44),
            (64 << 20, 300),
            (1 << 30, 300),
        ]
        for announced, sent in cases:
            with self.subTest(announced=announced, sent=sent):
                self.reset()
                server = self.start_serving_server()
                others = [self.connect_peer("other-%d" % i) for i in range(3)]
                before = resident_bytes(server.popen.pid)
                staller = self.raw_taken()
                staller.send(raw_peer.frame_header(announced) + b"s" * sent)
                refused = sent > 256 and announced > MAX_REQUEST
                if refused:
                    server.expect("Connection dropped: Function returned error code: 4336. "
                                  "CNamedPipeWorker::CompleteRead message of %d bytes, more than %d"
                                  % (announced, MAX_REQUEST))
                    self.assertTrue(staller.closed(), "the refused peer's connection stayed")
                service_checks.serve_each(self, server, others, "while it stalls")
                # Memory goes with the bytes that came, not with what was announced.
                grown = resident_bytes(server.popen.pid) - before
                if not runs_under_tsan(server.popen.pid):
                    self.assertLess(grown, 64 << 20, "%d MiB more resident for %d bytes sent"
                                    % (grown >> 20, sent))
                if sent > 256 and not refused:
                    server.expect("Connection dropped: Function returned error code: 258. "
                                  "ReadFile failed for remaining bytes in pipe")
                staller.close()
                service_checks.assert_full_service(self, server, others)

    def test_request_whose_bytes_look_like_the_pipes_framing(self):
        # UTF-16 'A's, with the eight bytes of a winapi disconnect frame header
        # (length 0, kind 2) as data at every 256th byte; long enough that the
        # server cannot hold it all at once.
        data = bytearray(b"A\x00" * 10000)
        for at in range(256, len(data) - 8, 256):
            data[at:at + 8] = struct.pack("<II", 0, 2)
        server = self.start_serving_server()
        peer = self.connect_peer()
        peer.send("sendbytes " + data.hex())
        peer.expect("sent %d" % len(data))
        match, _ = server.expect_match(LOG)
        self.assertEqual(match.group(2), "A" * 128)  # up to the first NUL character
        thread, _ = peer.expect_reply()
        self.assertEqual(thread, match.group(1))
        peer.send_text("next")
        self.assertEqual(server.expect_match(LOG)[0].group(2), "next")
        peer.expect_reply()


if __name__ == "__main__":
    unittest.main()
