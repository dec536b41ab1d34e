"""Clients that misbehave: gone while their request is served, or connected and gone at once."""

import re
import unittest

import harness
from harness import BUSY_LINE, LOG, REPLY, setUpModule, tearDownModule  # noqa: F401

MAX_INSTANCES = 10
HASTY_OPENS = 2000


class FaultsTest(harness.TestCase):

    def assert_all_instances_free(self, server, present):
        """Fills the ten instances next to the present peers; all are served, an eleventh is busy.

        An instance that a departed client left behind would keep the count short.
        """
        peers = list(present)
        while len(peers) < MAX_INSTANCES:
            peers.append(self.connect_peer("filler-%d" % len(peers)))
        busy = self.start_client("eleventh", menu=False)
        busy.expect(BUSY_LINE)
        busy.expect_exit(harness.CLIENT_FAILED)
        texts = ["filled %d" % i for i in range(len(peers))]
        for peer, text in zip(peers, texts):
            peer.send_text(text)
        threads = [peer.expect_reply()[0] for peer in peers]
        served = dict(server.expect_match(LOG)[0].groups()[::-1] for _ in peers)
        self.assertEqual(served, dict(zip(texts, threads)))

    def test_client_gone_while_its_request_is_served(self):
        for how in ["vanish", "close", "kill"]:
            with self.subTest(how=how):
                self.reset()
                server = self.start_serving_server()
                bystander = self.connect_peer("bystander")
                victim = self.connect_peer("victim")
                victim.send_text("doomed")
                if how == "vanish":    # the process ends without closing anything
                    victim.send("vanish")
                    victim.wait_exit()
                elif how == "close":   # closes its end right after writing
                    victim.send("close")
                    victim.expect("closed")
                else:
                    victim.kill()
                bystander.send_text("bystander")
                # The handler still ran for the request; only its reply had nowhere to go.
                served = dict(server.expect_match(LOG)[0].groups()[::-1] for _ in range(2))
                self.assertEqual(sorted(served), ["bystander", "doomed"])
                thread, _ = bystander.expect_reply()
                self.assertEqual(thread, served["bystander"])
                self.assert_all_instances_free(server, [bystander])

    def test_connect_and_close_at_once(self):
        server = self.start_serving_server()
        peer = self.start_peer_client("hasty", open=False)
        for _ in range(20):
            self.connect_peer(peer=peer)
            peer.send("close")
            peer.expect("closed")
        # As fast as a client can: now and then one comes and goes between
        # the server's creation of an instance and its ConnectNamedPipe,
        # which then fails with ERROR_NO_DATA.
        peer.send("hasty %d" % HASTY_OPENS)
        match, _ = peer.expect_match(re.compile(r"^hasty %d opened (\d+)$" % HASTY_OPENS), timeout=120)
        self.assertGreater(int(match.group(1)), 0)
        # The same with processes that open and end at once.
        for number in range(5):
            hasty = self.start_peer_client("hasty-%d" % number, open=False)
            hasty.send("open")
            hasty.close_input()
            hasty.wait_exit()
        # The server is still serving: no shutdown lines, a later client is answered.
        client = self.connect_client()
        client.send("1")
        match, _ = server.expect_match(LOG)
        reply, _ = client.expect_match(REPLY)
        self.assertEqual(reply.group(1), match.group(1))
        self.assertTrue(server.running())
        client.send("q")
        client.expect("Reader loop shutdown")
        client.expect_exit(0)
        self.assert_all_instances_free(server, [])


if __name__ == "__main__":
    unittest.main()
