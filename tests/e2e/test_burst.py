"""A burst of 200 connection attempts while all ten instances are taken."""

import threading
import unittest

import harness
import raw_peer
import service_checks
from harness import BUSY_LINE, ON_WINE, setUpModule, tearDownModule  # noqa: F401

ATTEMPTS = 200
OPENERS = 4          # pipe_peer processes, each opening again and again
CLIENTS = 10         # birchwick processes started at once
RAW = 0 if ON_WINE else 30   # raw hellos at one moment


class BurstTest(harness.TestCase):

    def raw_burst(self, count):
        """count raw peers say hello at the same moment; returns their answers' statuses."""
        path = raw_peer.socket_path(self.env)
        statuses = [None] * count
        start = threading.Barrier(count)

        def attempt(index):
            peer = raw_peer.RawPeer(path)
            try:
                start.wait()
                statuses[index] = peer.hello()
            finally:
                peer.close()
        threads = [threading.Thread(target=attempt, args=(i,)) for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(harness.LINE_TIMEOUT)
        return statuses

    def test_attempts_beyond_ten_are_busy_and_the_server_serves_on(self):
        server = self.start_serving_server()
        holders = [self.connect_peer("holder-%d" % i) for i in range(service_checks.MAX_INSTANCES)]

        opens = ATTEMPTS - CLIENTS - RAW
        counts = [opens // OPENERS + (i < opens % OPENERS) for i in range(OPENERS)]
        openers = [self.start_peer_client("opener-%d" % i, open=False) for i in range(OPENERS)]
        for opener, count in zip(openers, counts):
            opener.type("open\n" * count)
        clients = [self.start_client("burst-%d" % i, menu=False) for i in range(CLIENTS)]
        raw = self.raw_burst(RAW) if RAW else []

        for opener, count in zip(openers, counts):
            results = [opener.read_line(what="open result").text for _ in range(count)]
            self.assertEqual(set(results), {"open error 231"}, opener.name)
        for client in clients:
            client.expect(BUSY_LINE)
            client.expect_exit(harness.CLIENT_FAILED)
        self.assertEqual(raw, [raw_peer.HELLO_BUSY] * RAW)
        self.assertTrue(server.running())

        # Service goes on: a freed instance comes back, and all ten are served.
        leaving = holders.pop()
        leaving.send("exit")
        leaving.expect_exit(0)
        holders.append(self.connect_peer("newcomer"))
        service_checks.assert_full_service(self, server, holders)


if __name__ == "__main__":
    unittest.main()
