"""Load without loss: ten clients send 50 requests each at once (500 in all).

Every request is logged once and answered once, on its own connection, in
order: the n-th reply a client prints names the thread that logged its n-th
request. Four pool threads take about two minutes for the 500 seconds of
handling.
"""

import re
import unittest

import harness
from harness import HANDLER_DELAY, LOG, ON_WINE, REPLY, setUpModule, tearDownModule  # noqa: F401

CLIENTS = 10
BATCH = 50
REQUEST = re.compile(r"^Message (\d+) from process (\d+)$")
# One line can wait for all the pool's other work: 9 clients x 50 s / 4 threads.
SLOW_LINE = 180.0


class LoadTest(harness.TestCase):

    def test_ten_clients_fifty_requests_each(self):
        server = self.start_serving_server()
        clients = [self.connect_client("client-%d" % i) for i in range(CLIENTS)]
        typed = [client.send(str(BATCH)) for client in clients]

        # Server side: 500 log lines, each request once, each process's in order.
        threads_of = {}   # process id -> thread ids of its requests 0, 1, ...
        for _ in range(CLIENTS * BATCH):
            match, _ = server.expect_match(LOG, SLOW_LINE)
            request = REQUEST.match(match.group(2))
            self.assertIsNotNone(request, "not a request: %r" % match.group(2))
            counter, process = int(request.group(1)), request.group(2)
            served = threads_of.setdefault(process, [])
            self.assertEqual(counter, len(served), "process %s: request %d logged out of turn" % (process, counter))
            served.append(match.group(1))
        self.assertEqual(len(threads_of), CLIENTS, sorted(threads_of))
        self.assertEqual({len(served) for served in threads_of.values()}, {BATCH})
        server.assert_quiet(1.5)  # and nothing more

        # Client side: 50 replies each, then nothing but the end of its reader.
        replies = []
        for client, when in zip(clients, typed):
            threads = []
            for _ in range(BATCH):
                match, line = client.expect_match(REPLY, SLOW_LINE)
                threads.append(match.group(1))
            # One connection's requests are served one after another.
            self.assertGreaterEqual(line.time - when, BATCH * HANDLER_DELAY)
            client.send("q")
            client.expect("Reader loop shutdown")
            client.expect_exit(0)
            replies.append(threads)

        # Each client's replies are its own requests' answers, in order.
        if not ON_WINE:
            for client, threads in zip(clients, replies):
                self.assertEqual(threads, threads_of[str(client.popen.pid)], client.name)
        else:
            # Wine's process ids are its own: pair them up by the replies.
            unmatched = sorted(threads_of.values())
            for client, threads in zip(clients, replies):
                self.assertIn(threads, unmatched, client.name)
                unmatched.remove(threads)

        server.quit()
        server.expect_exit(0)


if __name__ == "__main__":
    unittest.main()
