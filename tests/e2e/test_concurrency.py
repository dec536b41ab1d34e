"""ashgrove serving several requests at once: four pool threads, each reply a second after its request."""

import re
import time
import unittest

import harness
from harness import (HANDLER_DELAY, LOG, ON_WINE, REPLY, SHUTDOWN_LINES, setUpModule,  # noqa: F401
                     tearDownModule)

POOL_THREADS = 4


class ConcurrencyTest(harness.TestCase):

    def peers(self, count):
        return [self.connect_peer("peer-%d" % i) for i in range(count)]

    def send_all(self, peers, texts):
        """Types one request into each peer at once; returns the moments typed."""
        return [peer.send_text(text) for peer, text in zip(peers, texts)]

    def peer_replies(self, peers):
        """One reply from each peer: (thread id, arrival) each."""
        replies = []
        for peer in peers:
            thread, line = peer.expect_reply()
            replies.append((thread, line.time))
        return replies

    def logs(self, server, count):
        """count log lines: {request text: thread id}."""
        served = {}
        for _ in range(count):
            match, _ = server.expect_match(LOG)
            self.assertNotIn(match.group(2), served, "request logged twice")
            served[match.group(2)] = match.group(1)
        return served

    def test_four_clients_are_served_by_four_threads(self):
        server = self.start_serving_server()
        clients = [self.connect_client("birchwick-%d" % i) for i in range(POOL_THREADS)]
        typed = [client.send("1") for client in clients]
        threads = []
        for client, when in zip(clients, typed):
            match, line = client.expect_match(REPLY)
            self.assertGreaterEqual(line.time - when, HANDLER_DELAY, "reply sooner than the handler's delay")
            threads.append(match.group(1))
        self.assertEqual(len(set(threads)), POOL_THREADS, "threads %r" % threads)
        served = self.logs(server, POOL_THREADS)
        self.assertEqual(sorted(served.values()), sorted(threads))
        process_ids = set()
        for text in served:
            request = re.fullmatch(r"Message 0 from process (\d+)", text)
            self.assertIsNotNone(request, text)
            process_ids.add(int(request.group(1)))
        self.assertEqual(len(process_ids), POOL_THREADS)
        if not ON_WINE:  # Wine's process ids are its own
            for client, thread in zip(clients, threads):
                self.assertEqual(served["Message 0 from process %d" % client.popen.pid], thread)

    def test_fifth_request_waits_for_a_free_thread(self):
        server = self.start_serving_server()
        peers = self.peers(POOL_THREADS + 1)
        texts = ["request of peer %d" % i for i in range(len(peers))]
        typed = self.send_all(peers, texts)
        replies = self.peer_replies(peers)
        for (thread, arrived), when in zip(replies, typed):
            self.assertGreaterEqual(arrived - when, HANDLER_DELAY)
        threads = [thread for thread, _ in replies]
        self.assertEqual(len(set(threads)), POOL_THREADS, "five replies from the four pool threads: %r" % threads)
        # The last one could start only when a thread had finished a first request.
        last = max(arrived for _, arrived in replies)
        self.assertGreaterEqual(last - min(typed), 2 * HANDLER_DELAY)
        served = self.logs(server, len(peers))
        self.assertEqual(served, dict(zip(texts, threads)))

    def test_five_requests_on_one_connection_come_back_in_order(self):
        server = self.start_serving_server()
        client = self.connect_client()
        typed = client.send("5")
        # The fifth write waits for room in the 256-byte pipe buffer, on
        # Windows and on Linux alike; the replies still come one per
        # request, in order.
        replies = [client.expect_match(REPLY) for _ in range(5)]
        for number, (_, line) in enumerate(replies, start=1):
            # One request of a connection at a time: each waits for the one before.
            self.assertGreaterEqual(line.time - typed, number * HANDLER_DELAY, "reply %d" % number)
        logged = [server.expect_match(LOG)[0] for _ in range(5)]
        counters = [int(re.fullmatch(r"Message (\d+) from process \d+", m.group(2)).group(1)) for m in logged]
        self.assertEqual(counters, [0, 1, 2, 3, 4])
        # The k-th reply is the answer to the k-th request.
        self.assertEqual([m.group(1) for m in logged], [m.group(1) for m, _ in replies])

    def test_log_lines_of_simultaneous_requests_stay_whole(self):
        server = self.start_serving_server()
        peers = self.peers(POOL_THREADS)
        texts = [letter * 1500 for letter in "ABCD"]
        self.send_all(peers, texts)
        replies = self.peer_replies(peers)
        # Any interleaving of characters breaks the exact match of a whole line,
        # which shows the first 1024 characters and the count of the rest.
        served = self.logs(server, POOL_THREADS)
        logged = [text[:1024] + " [... %d more characters]" % (len(text) - 1024) for text in texts]
        self.assertEqual(served, dict(zip(logged, [thread for thread, _ in replies])))

    def test_quit_while_every_thread_is_in_the_handler(self):
        server = self.start_serving_server()
        peers = self.peers(POOL_THREADS)
        texts = ["last words %d" % i for i in range(POOL_THREADS)]
        typed = self.send_all(peers, texts)
        time.sleep(0.3)  # well inside the handler's second
        server.type("q")
        lines = [server.read_line(what="shutdown or log line")]
        while lines[-1].text != SHUTDOWN_LINES[-1]:
            lines.append(server.read_line(what="shutdown or log line"))
        server.expect_exit(0)
        narrow = [line.text for line in lines if not LOG.match(line.text)]
        self.assertEqual(narrow, SHUTDOWN_LINES)
        logged = {LOG.match(line.text).group(2): LOG.match(line.text).group(1)
                  for line in lines if LOG.match(line.text)}
        self.assertEqual(sorted(logged), sorted(texts))
        # Every reply was written before the instances were closed.
        for peer, text, when, (thread, arrived) in zip(peers, texts, typed, self.peer_replies(peers)):
            self.assertEqual(logged[text], thread)
            self.assertGreaterEqual(arrived - when, HANDLER_DELAY)
            peer.expect("read error 109")


if __name__ == "__main__":
    unittest.main()
