"""birchwick as a process, driven through its console, against pipe_peer as the server."""

import re
import unittest

import harness
from harness import ON_WINE, PEER_REQUEST, REPLY, setUpModule, tearDownModule  # noqa: F401

READ_ERROR = "Error reading from pipe. Error code: "
WRITE_FAILED = re.compile(r"^Function returned error code: (\d+)\.$")


class ClientTest(harness.TestCase):

    def connect_pair(self, peer=None, number=0):
        """pipe_peer serving and one birchwick connected to it as client `number`."""
        peer = peer or self.start_peer_server()
        client = self.start_client("birchwick-%d" % number)
        peer.expect("connected %d" % number)
        peer.expect("listening")
        return peer, client

    def expect_requests(self, peer, counters, connection=0):
        """Asserts requests numbered as given from one process; returns its process id."""
        process_ids = set()
        for counter in counters:
            match, _ = peer.expect_match(PEER_REQUEST)
            text = match.group(3)
            self.assertEqual(int(match.group(1)), connection, text)
            request = re.fullmatch(r"Message (\d+) from process (\d+)", text)
            self.assertIsNotNone(request, "not a request text: %r" % text)
            self.assertEqual(int(request.group(1)), counter, text)
            # The text and its NUL, UTF-16: nothing more travels.
            self.assertEqual(int(match.group(2)), 2 * (len(text) + 1), text)
            process_ids.add(int(request.group(2)))
        self.assertEqual(len(process_ids), 1, "one process id in every request: %r" % process_ids)
        return process_ids.pop()

    def expect_replies(self, client, count):
        threads = set()
        for _ in range(count):
            match, _ = client.expect_match(REPLY)
            threads.add(match.group(1))
        return threads

    def test_quit_first_sends_nothing(self):
        peer, client = self.connect_pair()
        client.send("q")
        client.expect("Reader loop shutdown")
        client.expect_exit(0)
        # The first thing the server sees is the client closing its end.
        peer.expect("gone 0 error 109")

    def test_one_then_five_are_numbered_in_order(self):
        peer, client = self.connect_pair()
        client.send("1")
        client.send("5")
        process_id = self.expect_requests(peer, range(6))
        if not ON_WINE:  # Wine's process ids are its own, not the Unix ones
            self.assertEqual(process_id, client.popen.pid)
        # pipe_peer answers every request from its connection's one thread.
        self.assertEqual(len(self.expect_replies(client, 6)), 1)
        client.send("q")
        client.expect("Reader loop shutdown")
        client.expect_exit(0)

    def test_fifty_are_numbered_consecutively(self):
        peer, client = self.connect_pair()
        client.send("50")
        self.expect_requests(peer, range(50))
        self.expect_replies(client, 50)
        client.send("q")
        client.expect("Reader loop shutdown")
        client.expect_exit(0)

    def test_two_clients_number_from_zero_each(self):
        peer, first = self.connect_pair(number=0)
        _, second = self.connect_pair(peer, number=1)
        first.send("1")
        self.expect_requests(peer, [0], connection=0)
        second.send("1")
        self.expect_requests(peer, [0], connection=1)
        first.send("1")
        first_id = self.expect_requests(peer, [1], connection=0)
        second.send("1")
        second_id = self.expect_requests(peer, [1], connection=1)
        self.assertNotEqual(first_id, second_id)
        if not ON_WINE:
            self.assertEqual((first_id, second_id), (first.popen.pid, second.popen.pid))
        self.expect_replies(first, 2)
        self.expect_replies(second, 2)

    def test_only_the_exact_lines_are_choices(self):
        peer, client = self.connect_pair()
        for line in [" q", "q ", "Q", "", "2", " 1", "1 ", "05", "50 ", "quit"]:
            client.send(line)
        client.send("1")
        # Nothing was sent for the ignored lines: the first request is number 0.
        self.expect_requests(peer, [0])
        self.expect_replies(client, 1)
        self.assertTrue(client.running())
        client.send("q")
        client.expect("Reader loop shutdown")
        client.expect_exit(0)

    def test_end_of_input_acts_as_quit(self):
        peer, client = self.connect_pair()
        client.send("1")
        self.expect_requests(peer, [0])
        self.expect_replies(client, 1)
        client.close_input()
        client.expect("Reader loop shutdown")
        client.expect_exit(0)
        peer.expect("gone 0 error 109")

    def test_end_of_input_waits_for_every_reply_however_late(self):
        # Longer than a bound of a second per request and a few more: a busy
        # server may leave a client that long without a reply.
        hold = 12.0
        peer, client = self.connect_pair()
        peer.send("hold")
        peer.expect("held")
        client.type("1\n1\n")
        client.close_input()
        self.expect_requests(peer, [0])
        client.assert_quiet(hold)
        self.assertTrue(client.running(), "the client gave up on its replies")
        peer.send("release")
        peer.expect("released")
        self.expect_requests(peer, [1])
        self.expect_replies(client, 2)
        client.expect("Reader loop shutdown")
        client.expect_exit(0)

    def test_end_of_input_stops_waiting_once_the_server_goes(self):
        for how in ["close", "kill"]:
            with self.subTest(how=how):
                self.reset()
                peer, client = self.connect_pair()
                peer.send("hold")
                peer.expect("held")
                # One request: its write is seen by the peer before the peer
                # goes, so the only failure left is the read's.
                client.type("1\n")
                client.close_input()
                self.expect_requests(peer, [0])
                if how == "close":
                    peer.send("close")
                    peer.expect("closed")
                else:
                    peer.kill()
                # The reader's end says that no reply can come: the client
                # quits at once, not after its long wait for silent servers.
                client.expect(READ_ERROR + "109")
                client.expect_exit(harness.CLIENT_FAILED)

    def test_no_server(self):
        client = self.start_client(menu=False)
        client.expect(harness.NO_SERVER_LINE)
        client.expect_exit(harness.CLIENT_FAILED)

    def test_server_going_away(self):
        for how in ["close", "exit", "kill"]:
            with self.subTest(how=how):
                self.reset()
                peer, client = self.connect_pair()
                client.send("1")
                self.expect_requests(peer, [0])
                self.expect_replies(client, 1)
                if how == "close":  # closes every handle, the process stays
                    peer.send("close")
                    peer.expect("closed")
                elif how == "exit":
                    peer.send("exit")
                    peer.expect_exit(0)
                else:
                    peer.kill()
                client.expect(READ_ERROR + "109")
                # The client stays in its menu until its next request fails.
                client.assert_quiet(0.5)
                self.assertTrue(client.running())
                client.send("1")
                match, _ = client.expect_match(WRITE_FAILED)
                self.assertEqual(int(match.group(1)), 232, "ERROR_NO_DATA: the server end is gone")
                client.expect_exit(harness.CLIENT_FAILED)

    def test_reply_texts_are_printed_on_one_line(self):
        def printable(text):
            return not any(ord(c) < 0x20 or ord(c) == 0x7F or 0x80 <= ord(c) < 0xA0 for c in text)

        def control_made_visible(text):
            # Each control character is replaced by something visible, not dropped.
            parts = re.fullmatch(r"a(.+)\[31mb(.+)c(.+)d(.+)e", text)
            return printable(text) and parts is not None

        cases = [
            # (what pipe_peer replies, check of the printed line)
            (r"reply a\e[31mb\r\nc\td\x07e", control_made_visible),
            (r"reply \u009B2J", lambda text: printable(text) and text.endswith("2J") and len(text) > 2),
            (r"reply ", lambda text: text == ""),
            # The text ends at the first NUL within the bytes received.
            ("replybytes 4100420000004300", lambda text: text == "AB"),
            # No NUL at all, and an odd last byte: whole characters only.
            ("replybytes 41004200 43", lambda text: text == "AB"),
        ]
        for reply, check in cases:
            with self.subTest(reply=reply):
                self.reset()
                peer, client = self.connect_pair()
                peer.set_reply(reply)
                client.send("1")
                self.expect_requests(peer, [0])
                line = client.read_line(what="reply line")
                self.assertTrue(check(line.text), "printed reply %r" % line.text)
                # Nothing of that reply spilled onto a further line.
                peer.set_reply("replydefault")
                client.send("1")
                self.expect_requests(peer, [1])
                self.expect_replies(client, 1)

    def test_non_ascii_reply_keeps_later_lines_whole(self):
        peer, client = self.connect_pair()
        peer.set_reply("reply Grüße \\u4E2D \\uD83D\\uDE00 end")
        client.send("1")
        self.expect_requests(peer, [0])
        peer.set_reply("replydefault")
        client.send("1")
        # UTF-8 on both platforms, and the line ends where the reply does.
        client.expect("Grüße 中 😀 end")
        self.expect_replies(client, 1)
        client.send("q")
        client.expect("Reader loop shutdown")
        client.expect_exit(0)

    def test_reply_longer_than_the_read_ends_the_reader(self):
        peer, client = self.connect_pair()
        peer.set_reply("reply " + "x" * 1100)  # 2202 bytes: more than the 2048 of one read
        client.send("1")
        client.expect(READ_ERROR + "234")
        client.send("q")
        client.expect_exit(harness.CLIENT_FAILED)


if __name__ == "__main__":
    unittest.main()
