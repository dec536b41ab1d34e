"""The echo examples (examples/) end to end: each server with its own client,
several clients at once, clients that stall or send too much, and the
client's own check, also against a server that does not echo.

A test module binds the checks to one model of server:

    class SyncExampleTest(example_checks.ExampleChecks, harness.TestCase):
        MODEL = "sync"
"""

import re
import threading

import harness

# The client's messages, in order (examples/common/echo_messages.cpp).
SIZES = [0, 1, 100, 4096, 4097, 102407]
ALL_MATCHED = "all %d echoes matched" % len(SIZES)
# pipe_peer's own name: its client opens this pipe, its server serves it.
PEER_PIPE = "NamedPipe"
MAX_MESSAGE = 1 << 20
OVERSIZE_LINE = "a message over %d bytes: connection closed" % MAX_MESSAGE
CLIENTS_AT_ONCE = 8


def echo_lines():
    return ["echo %d of %d: %d bytes ok" % (i + 1, len(SIZES), size) for i, size in enumerate(SIZES)]


class ExampleChecks:
    MODEL = None

    def program(self, role):
        return "examples/%s_echo_%s" % (self.MODEL, role)

    def start_echo_server(self, pipe):
        server = self._start(harness.Process, "%s-server" % self.MODEL, self.program("server"), [pipe])
        server.expect("listening")
        return server

    def start_echo_client(self, pipe, number=0):
        return self._start(harness.Process, "%s-client-%d" % (self.MODEL, number), self.program("client"), [pipe])

    def expect_all_echoes(self, client):
        client.expect_lines(echo_lines())
        client.expect(ALL_MATCHED)
        client.expect_exit(0)

    def stop(self, server, clients):
        server.send("q")
        server.expect("stopped after %d clients" % clients)
        server.expect_exit(0)

    def test_one_client_gets_every_echo(self):
        server = self.start_echo_server("one")
        self.expect_all_echoes(self.start_echo_client("one"))
        self.stop(server, 1)

    def test_clients_at_once_each_get_their_own_echoes(self):
        server = self.start_echo_server("many")
        clients = [self.start_echo_client("many", n) for n in range(CLIENTS_AT_ONCE)]
        failures = []

        def check(client):
            try:
                self.expect_all_echoes(client)
            except AssertionError as error:
                failures.append(str(error))
        checkers = [threading.Thread(target=check, args=(client,)) for client in clients]
        for checker in checkers:
            checker.start()
        for checker in checkers:
            checker.join()
        self.assertEqual(failures, [])
        self.stop(server, CLIENTS_AT_ONCE)

    def test_end_of_input_stops_the_server(self):
        server = self.start_echo_server("eof")
        self.expect_all_echoes(self.start_echo_client("eof"))
        server.close_input()
        server.expect("stopped after 1 clients")
        server.expect_exit(0)

    def test_client_without_server_fails_with_the_code(self):
        client = self.start_echo_client("nobody")
        client.expect("error 2: CreateFileW")
        client.expect_exit(1)

    def test_client_reports_echoes_that_differ(self):
        # pipe_peer answers every message with the same single byte: no echo
        # is right, whether by its size or (the one-byte message) its byte.
        peer = self._start(harness.Peer, "peer-server", "tests/pipe_peer", ["server"])
        peer.expect("listening")
        peer.set_reply("replybytes 00")
        client = self.start_echo_client(PEER_PIPE)
        lines = [client.read_line().text for _ in SIZES]
        for index, (line, size) in enumerate(zip(lines, SIZES)):
            head = "echo %d of %d: %d bytes sent, " % (index + 1, len(SIZES), size)
            want = head + ("differing from byte 0" if size == 1 else "1 came back")
            self.assertEqual(line, want)
        client.expect("0 of %d echoes matched" % len(SIZES))
        client.expect_exit(1)

    def test_stalled_client_holds_up_nobody(self):
        server = self.start_echo_server(PEER_PIPE)
        # It sends a message larger than the pipe's buffer and never reads:
        # the server's echo of it can never complete.
        stalled = self._start(harness.Peer, "stalled", "tests/pipe_peer", ["client"])
        stalled.send("open noread")
        stalled.expect("open ok")
        stalled.send("sendfill 100000 5a")
        stalled.expect("sent 100000")
        self.expect_all_echoes(self.start_echo_client(PEER_PIPE))
        # Stopping ends the stalled connection too.
        self.stop(server, 2)

    def test_stop_ends_a_connected_client(self):
        server = self.start_echo_server(PEER_PIPE)
        peer = self.connect_peer()
        # Echoed: the server has counted the client. Its open alone may
        # return before the server's thread has taken it from ConnectNamedPipe.
        peer.send_text("counted")
        peer.expect("reply %d counted" % harness.wire_size("counted"))
        self.stop(server, 1)
        peer.expect("read error %d" % 109)

    def test_oversized_message_ends_only_its_connection(self):
        server = self.start_echo_server(PEER_PIPE)
        # A message of exactly the limit is taken whole (its echo then waits,
        # unread): the server says nothing about it.
        at_limit = self._start(harness.Peer, "at-limit", "tests/pipe_peer", ["client"])
        at_limit.send("open noread")
        at_limit.expect("open ok")
        at_limit.send("sendfill %d 41" % MAX_MESSAGE)
        at_limit.expect("sent %d" % MAX_MESSAGE)
        flooder = self.connect_peer("flooder")
        flooder.send("sendfill %d 00ff" % (2 * MAX_MESSAGE))
        server.expect(OVERSIZE_LINE)
        # Its write cannot complete into a connection that is gone; its reader
        # sees the break too, in either order.
        seen = [flooder.read_line().text for _ in range(2)]
        self.assertTrue(any(re.match(r"^send error (109|232)$", line) for line in seen), seen)
        self.assertIn("read error 109", seen)
        self.expect_all_echoes(self.start_echo_client(PEER_PIPE))
        # The stop's line comes next: no second connection was closed.
        self.stop(server, 3)

    def test_command_line(self):
        cases = [
            ([], 2, None),
            (["a", "b"], 2, None),
            (["bad/name"], 2, None),
            (["--help"], 0, "usage: %s_echo_" % self.MODEL),
            (["/?"], 0, "usage: %s_echo_" % self.MODEL),
        ]
        for role in ["server", "client"]:
            for args, code, first in cases:
                with self.subTest(role=role, args=args):
                    process = self._start(harness.Process, "%s-%s" % (self.MODEL, role), self.program(role), args)
                    if first is not None:
                        self.assertTrue(process.read_line().text.startswith(first + role))
                        process.read_line()
                    process.expect_exit(code)
