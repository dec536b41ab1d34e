"""What ashgrove makes of the bytes of one request: any length, empty, odd, unterminated, control characters."""

import re
import unittest

import harness
from harness import LOG, setUpModule, tearDownModule  # noqa: F401

SENT = re.compile(r"^sent (\d+)$")


def visible(text):
    """No control character that could drive a terminal or break the line."""
    return not any(ord(c) < 0x20 or ord(c) == 0x7F or 0x80 <= ord(c) < 0xA0 for c in text)


def digits(count):
    return "".join(str(i % 10) for i in range(count))


def exactly(expected):
    return lambda text: text == expected


def controls_made_visible(text):
    # Each control character is replaced by something visible, not dropped.
    return visible(text) and re.fullmatch(r"a(.+)\[31mb(.+)c(.+)d(.+)e", text) is not None


CASES = [
    # (what the peer writes, check of the logged text)
    ("send Message 0 from process 812", exactly("Message 0 from process 812")),
    ("send " + "x" * 127, exactly("x" * 127)),         # 256 bytes: fits the first read exactly
    ("send " + "y" * 128, exactly("y" * 128)),         # 258 bytes: just over
    ("send " + digits(600), exactly(digits(600))),
    # A long text is logged as its first 1024 characters and the count of the rest.
    ("send " + digits(20000), exactly(digits(1024) + " [... 18976 more characters]")),
    ("send", exactly("")),                             # the NUL alone
    ("sendbytes", exactly("")),                        # a zero-length message
    ("sendbytes 410042", exactly("A")),                # odd length: whole characters only
    ("sendbytes 41004200", exactly("AB")),             # no NUL: all that was received
    ("sendbytes 4100000042000000", exactly("A")),      # the text ends at the first NUL
    (r"send a\e[31mb\r\nc\td\x07e", controls_made_visible),
    (r"send \u009B2J", lambda text: visible(text) and text.endswith("2J") and len(text) > 2),
    # Non-ASCII text, a character beyond 16 bits included, is written as UTF-8.
    (r"send Grüße \u4E2D \uD83D\uDE00 end", exactly("Grüße 中 😀 end")),
]


class MessagesTest(harness.TestCase):

    def test_requests_reach_the_handler_as_sent(self):
        for number, (command, check) in enumerate(CASES):
            with self.subTest(request=command[:60]):
                # A server of its own per case, so that one failure stays in its case.
                self.reset()
                server = self.start_serving_server()
                peer = self.connect_peer("peer-%d" % number)
                typed = peer.send(command)
                peer.expect_match(SENT)
                match, line = server.expect_match(LOG)
                self.assertTrue(check(match.group(2)), "logged %r" % line.text[:300])
                # The handler logs after its delay, not before it.
                self.assertGreaterEqual(line.time - typed, harness.HANDLER_DELAY)
                thread, _ = peer.expect_reply()
                self.assertEqual(thread, match.group(1))
                # The connection reads on normally after it.
                peer.send_text("after")
                match, line = server.expect_match(LOG)
                self.assertEqual(match.group(2), "after")
                peer.expect_reply()


if __name__ == "__main__":
    unittest.main()
