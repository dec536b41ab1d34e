"""A pool thread waits for its own I/O only so long: writers suspended half-way
through a long message and clients that never read their replies cost a pool
thread a few seconds, then their connection, with one console line each; `q`
always finishes, whatever the clients connected do."""

import os
import re
import signal
import time
import unittest

import harness
import raw_peer
import service_checks
from harness import LOG, ON_WINE, PEER_REPLY, REPLY, SHUTDOWN_LINES, setUpModule, tearDownModule  # noqa: F401

DROPPED = re.compile(r"^Connection dropped: Function returned error code: (\d+)\. (.*)$")
TIMED_OUT = 258           # WAIT_TIMEOUT: no progress within the time-out
STOPPED = 995             # ERROR_OPERATION_ABORTED: the pool stopped
READING_REST = "ReadFile failed for remaining bytes in pipe"
WRITING_REPLY = "CNamedPipeWorker::SendReturnMessage WriteFile"
IO_TIMEOUT = 5.0          # protocol::ioTimeoutMs, also the window of the minimum pace of a rest
POOL_THREADS = 4
LONG_MESSAGE = 64 << 20
QUOTA = 256               # the out-buffer size: what the server may write ahead of its client
# Hard bound for what the fault would make wait forever.
BOUND = 90.0

STALL_ON_LINUX = ("a suspended writer holds back the rest of its message only on Linux, where it comes "
                  "from the writer's process; Windows holds a pending write's data in the kernel")
RAW_ON_LINUX = "a raw peer needs the Linux pipe's Unix socket"


class LivenessPoolTest(harness.TestCase):

    def stall_writers(self, server, count):
        """count pipe_peer clients, each suspended half-way through a 64 MiB message."""
        writers = [self.connect_peer("staller-%d" % i) for i in range(count)]
        # While the server is held, nothing leaves the pipe: each write has
        # started and still has most of its message to go when its writer is
        # suspended.
        os.kill(server.popen.pid, signal.SIGSTOP)
        try:
            for writer in writers:
                writer.send("sendlong %d" % LONG_MESSAGE)
                writer.expect("writing %d" % LONG_MESSAGE)
                os.kill(writer.popen.pid, signal.SIGSTOP)
        finally:
            os.kill(server.popen.pid, signal.SIGCONT)
        return writers

    def open_non_reader(self, name, requests):
        """A pipe_peer client that sends requests and never reads a reply."""
        peer = self.start_peer_client(name, open=False)
        deadline = time.monotonic() + harness.CONNECT_TIMEOUT
        while True:
            peer.send("open noread")
            result = peer.read_line(what="open result").text
            if result == "open ok":
                break
            transient = ["open error %d" % code for code in harness.TRANSIENT_OPEN_ERRORS]
            if result not in transient or time.monotonic() > deadline:
                raise AssertionError("%s: could not open the pipe: %r" % (name, result))
            time.sleep(0.1)
        # Not waited for: once the server stops reading, these writes pend.
        for i in range(requests):
            peer.send("send %s request %d" % (name, i))
        return peer

    def read_server_until(self, server, done, timeout=BOUND):
        """Server lines until done(logged, dropped) holds: logged maps each logged text to
        (thread, arrival), dropped lists (code, text, arrival) of the drop lines. Any other
        line fails."""
        logged, dropped = {}, []
        deadline = time.monotonic() + timeout
        while not done(logged, dropped):
            line = server.read_line(max(0.1, deadline - time.monotonic()), "log or drop line")
            log, drop = LOG.match(line.text), DROPPED.match(line.text)
            if log:
                logged[log.group(2)] = (log.group(1), line.time)
            elif drop:
                dropped.append((int(drop.group(1)), drop.group(2), line.time))
            else:
                raise AssertionError("unexpected server line %r" % line.text)
        return logged, dropped

    @unittest.skipIf(ON_WINE, STALL_ON_LINUX)
    def test_stalled_writers_cost_a_few_seconds_then_a_client_is_served(self):
        server = self.start_serving_server()
        self.stall_writers(server, POOL_THREADS)
        stalled = time.monotonic()
        client = self.connect_client()
        client.send("1")
        text = "Message 0 from process "
        _, reply = client.expect_match(REPLY, timeout=BOUND)
        logged, dropped = self.read_server_until(
            server, lambda logged, dropped: len(dropped) == POOL_THREADS and any(t.startswith(text) for t in logged))
        self.assertEqual([(code, what) for code, what, _ in dropped], [(TIMED_OUT, READING_REST)] * POOL_THREADS)
        served = [t for t in logged if t.startswith(text)]
        self.assertEqual(len(logged), 1, "only the regular request is logged: %r" % list(logged))
        # Every thread was held until its time-out; the regular request came after.
        self.assertGreaterEqual(reply.time - stalled, IO_TIMEOUT + harness.HANDLER_DELAY)
        self.assertLess(min(t for _, _, t in dropped), logged[served[0]][1])
        # The writers' instances and slots were given back.
        client.kill()
        service_checks.assert_full_service(self, server)

    def test_clients_that_never_read_cost_a_few_seconds_then_a_client_is_served(self):
        server = self.start_serving_server()
        # More replies each than the pipe's 256-byte quota holds unread.
        for i in range(POOL_THREADS):
            self.open_non_reader("deaf%d" % i, 8)
        client = self.connect_client()
        client.send("1")
        client.expect_match(REPLY, timeout=BOUND)

        def regular_logged_and_drops_settled(logged, dropped):
            regular = any(t.startswith("Message 0 from process ") for t in logged)
            # The replies outgrow the pipe's quota and their writes pend, so
            # all four non-readers are dropped.
            return regular and len(dropped) == POOL_THREADS
        logged, dropped = self.read_server_until(server, regular_logged_and_drops_settled)
        for code, what, _ in dropped:
            self.assertEqual((code, what), (TIMED_OUT, WRITING_REPLY))

    @unittest.skipIf(ON_WINE, STALL_ON_LINUX)
    def test_q_finishes_with_stalled_silent_and_non_reading_clients(self):
        server = self.start_serving_server()
        client = self.connect_client()
        self.connect_peer("silent")
        self.open_non_reader("deaf", 8)
        self.stall_writers(server, 2)
        # A regular request served beside them, well within the time-out: the
        # pool runs and the writers' threads are in their waits.
        client.send("1")
        client.expect_match(REPLY, timeout=BOUND)
        server.type("q")
        lines = []
        while not lines or lines[-1] != SHUTDOWN_LINES[-1]:
            lines.append(server.read_line(BOUND, "shutdown lines").text)
        self.assertEqual([line for line in lines if line in SHUTDOWN_LINES], SHUTDOWN_LINES)
        after_start = lines[lines.index(SHUTDOWN_LINES[0]):]
        drops = [DROPPED.match(line).groups() for line in after_start if DROPPED.match(line)]
        # Woken by the stop, not by the time-out: both writers' reads are given
        # up; a reply to the non-reader may be too, where replies pend.
        self.assertEqual([d for d in drops if d[1] == READING_REST], [(str(STOPPED), READING_REST)] * 2, lines)
        self.assertEqual([d for d in drops if d[1] != READING_REST],
                         [(str(STOPPED), WRITING_REPLY)] * (len(drops) - 2), lines)
        for line in lines:
            self.assertTrue(line in SHUTDOWN_LINES or LOG.match(line) or DROPPED.match(line), line)
        server.expect_exit(0, timeout=BOUND)

    def test_q_finishes_while_a_reply_waits_for_a_client_that_never_reads(self):
        server = self.start_serving_server()
        self.connect_peer("silent")
        self.open_non_reader("deaf", 8)
        # Once the replies written exceed the pipe's 256-byte quota unread,
        # the thread's write of the last one pends.
        unread = 0
        while unread <= QUOTA:
            match, _ = server.expect_match(LOG)
            unread += harness.wire_size("Message answered by thread " + match.group(1))
        server.type("q")
        lines = []
        while not lines or lines[-1] != SHUTDOWN_LINES[-1]:
            lines.append(server.read_line(BOUND, "shutdown lines").text)
        self.assertEqual([line for line in lines if line in SHUTDOWN_LINES], SHUTDOWN_LINES)
        drops = [DROPPED.match(line).groups() for line in lines if DROPPED.match(line)]
        # Woken by the stop, not by the time-out.
        self.assertEqual(drops, [(str(STOPPED), WRITING_REPLY)], lines)
        for line in lines:
            self.assertTrue(line in SHUTDOWN_LINES or LOG.match(line) or DROPPED.match(line), line)
        server.expect_exit(0, timeout=BOUND)

    def raw_taken(self):
        """A raw peer that got an instance (busy for a moment after each accept: try again)."""
        deadline = time.monotonic() + harness.CONNECT_TIMEOUT
        while True:
            peer = raw_peer.RawPeer(raw_peer.socket_path(self.env))
            self.addCleanup(peer.close)
            status = peer.hello()
            if status == raw_peer.HELLO_OK:
                return peer
            self.assertEqual(status, raw_peer.HELLO_BUSY)
            self.assertLess(time.monotonic(), deadline, "no instance for a raw peer")
            peer.close()
            time.sleep(0.1)

    @unittest.skipIf(ON_WINE, RAW_ON_LINUX)
    def test_rest_of_a_long_message_must_keep_the_minimum_pace(self):
        # 1 MiB in 32 pieces: over about 6 s it averages far below the pace
        # and is dropped at the end of the first window; in well under a
        # window it is served.
        message = "steady\0".encode("utf-16-le").ljust(1 << 20, b"\0")
        pieces = 32
        size = len(message) // pieces
        for gap, served in [(0.2, False), (0.01, True)]:
            with self.subTest(gap=gap):
                self.reset()
                server = self.start_serving_server()
                peer = self.raw_taken()
                peer.send(raw_peer.frame_header(len(message)))
                began = time.monotonic()
                try:
                    for i in range(pieces):
                        time.sleep(gap)
                        peer.send(message[i * size:(i + 1) * size])
                except (BrokenPipeError, ConnectionResetError):
                    self.assertFalse(served, "hung up on a message that kept the pace")
                if served:
                    match, _ = server.expect_match(LOG, timeout=BOUND)
                    self.assertEqual(match.group(2), "steady")
                    self.assertEqual(len(peer.receive(8, timeout=BOUND) or b""), 8, "no reply")
                else:
                    match, line = server.expect_match(DROPPED, timeout=BOUND)
                    self.assertEqual(match.groups(), (str(TIMED_OUT), READING_REST))
                    self.assertGreaterEqual(line.time - began, IO_TIMEOUT - 0.5)
                    self.assertTrue(peer.closed(), "the slow sender's connection stayed")

    @unittest.skipIf(ON_WINE, RAW_ON_LINUX)
    def test_four_slow_senders_are_dropped_and_a_client_is_served_within_ten_seconds(self):
        # Each sender takes a pool thread with the first piece of a 64 MiB
        # message, then sends the rest as a trickle, or not at all.
        cases = [("2 bytes every 4 s", 2, 4.0), ("64 KiB every 4.5 s", 64 << 10, 4.5), ("a stall", 0, None)]
        for what, piece, gap in cases:
            with self.subTest(senders=what):
                self.reset()
                server = self.start_serving_server()
                senders = [self.raw_taken() for _ in range(POOL_THREADS)]
                client = self.connect_client()
                began = time.monotonic()
                for sender in senders:
                    sender.send(raw_peer.frame_header(LONG_MESSAGE) + b"s" * 300)
                client.send("1")
                next_piece = began + (gap or BOUND)
                reply = None
                while reply is None:
                    if time.monotonic() >= next_piece:
                        for sender in senders:
                            try:
                                sender.send(b"t" * piece)
                            except (BrokenPipeError, ConnectionResetError):
                                pass  # dropped
                        next_piece += gap
                    self.assertLess(time.monotonic() - began, 10.0, "%s: no reply to a regular client" % what)
                    try:
                        reply = client.read_line(0.1, "reply")
                    except AssertionError:
                        if not client.running():
                            raise
                self.assertTrue(REPLY.match(reply.text), reply.text)
                logged, dropped = self.read_server_until(
                    server, lambda logged, dropped: len(logged) == 1 and len(dropped) == POOL_THREADS)
                self.assertEqual([(code, text) for code, text, _ in dropped], [(TIMED_OUT, READING_REST)] * POOL_THREADS)
                # Not before one window, and the regular request after the drops.
                self.assertGreaterEqual(min(t for _, _, t in dropped) - began, IO_TIMEOUT - 0.5)
                self.assertLess(max(t for _, _, t in dropped), list(logged.values())[0][1])

    def test_long_requests_back_to_back_are_both_answered(self):
        # The second is waiting when the slot's next read starts: that read
        # completes at once, with more data to come.
        server = self.start_serving_server()
        peer = self.connect_peer()
        texts = ["first " + "a" * 293, "second " + "b" * 292]
        for text in texts:
            peer.send("send " + text)
        # Where the pipe's quota holds back a writer (Windows), the second
        # write ends only once the server reads it, after the first reply.
        lines = [peer.read_line(what="sent or reply line").text for _ in range(2 * len(texts))]
        self.assertEqual([line for line in lines if line.startswith("sent ")],
                         ["sent %d" % harness.wire_size(text) for text in texts], lines)
        threads = [PEER_REPLY.match(line).group(2) for line in lines if PEER_REPLY.match(line)]
        logged = [server.expect_match(LOG)[0].groups() for _ in texts]
        self.assertEqual(logged, list(zip(threads, texts)))


if __name__ == "__main__":
    unittest.main()
