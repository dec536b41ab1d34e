"""The programs as people use them at a console: control events (signals on
Linux, Ctrl-C under Wine), --help, Windows line ends, piped commands, and what
the server's log shows of characters that reorder or hide text."""

import os
import re
import signal
import sys
import time
import unittest

import harness
import raw_peer
from harness import (HANDLER_DELAY, LOG, ON_WINE, PEER_REQUEST, PIPE_NAME, REPLY, SHUTDOWN_LINES,
                     tearDownModule)  # noqa: F401

READ_ERROR = "Error reading from pipe. Error code: "
WRITE_FAILED = re.compile(r"^Function returned error code: \d+\.$")

# Wine turns only SIGINT into a console control event (CTRL_C_EVENT); it ends
# the process itself on SIGTERM and SIGHUP, and ignores SIGQUIT.
CTRL_SIGNALS = ["SIGINT"] if ON_WINE else ["SIGINT", "SIGQUIT", "SIGHUP", "SIGTERM"]

# A quit that races its reader loses about one time in ten on Linux: this
# many quits show it every time. Under Wine the reader wakes too late for the
# race to show, and a start costs more: a few quits check the line there.
QUITS = 10 if ON_WINE else 200


def setUpModule():
    # A job that a script started in the background ignores SIGINT and
    # SIGQUIT, and its children inherit that; the programs then rightly keep
    # them ignored. Caught here, they reach the programs as their defaults.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGQUIT, lambda number, frame: None)
    harness.setUpModule()


# Starts a program (argv[2:]) with the signal argv[1] ignored, as nohup or a
# background job of a script does.
IGNORING = ("import os, signal, sys; signal.signal(getattr(signal, sys.argv[1]), signal.SIG_IGN); "
            "os.execv(sys.argv[2], sys.argv[2:])")


def send_signal(process, name):
    os.kill(process.popen.pid, getattr(signal, name))
    return time.monotonic()


class ConsoleTest(harness.TestCase):

    def next_status_line(self, server):
        """The server's next line other than the log line of a request."""
        line = server.read_line()
        while LOG.match(line.text):
            line = server.read_line()
        return line

    def expect_read_error(self, client):
        """A reply written just before the server closed may come first."""
        line = client.read_line()
        while REPLY.match(line.text):
            line = client.read_line()
        self.assertEqual(line.text, READ_ERROR + "109", client.name)

    def assert_socket_removed(self):
        if not ON_WINE:
            self.assertFalse(os.path.exists(raw_peer.socket_path(self.env)), "socket file left behind")

    def test_control_events_shut_the_server_down_as_q_does(self):
        for name in CTRL_SIGNALS:
            with self.subTest(signal=name):
                self.reset()
                server = self.start_serving_server()
                client = self.connect_client()
                client.send("1")
                server.expect_match(LOG)
                client.expect_match(REPLY)
                send_signal(server, name)
                server.expect_lines(SHUTDOWN_LINES)
                server.expect_exit(0)
                self.expect_read_error(client)
                self.assert_socket_removed()
                self.assert_no_server()

    @unittest.skipIf(ON_WINE, "the signals are the console control events of the Linux build")
    def test_a_signal_ignored_at_start_stays_ignored(self):
        for name in CTRL_SIGNALS:
            with self.subTest(signal=name):
                self.reset()
                argv = [sys.executable, "-c", IGNORING, name, harness.program_path("server/ashgrove")]
                server = harness.Server("ashgrove-ignoring-" + name, argv, self.env)
                self.processes.append(server)
                server.expect_menu()
                server.start_serving()
                send_signal(server, name)
                server.assert_quiet(0.5)
                self.assertTrue(server.running(), "%s ended the server" % name)
                client = self.connect_client()
                client.send("1")
                server.expect_match(LOG)
                client.expect_match(REPLY)
                server.quit()
                server.expect_exit(0)

    def test_second_ctrl_c_during_the_shutdown_changes_nothing(self):
        server = self.start_serving_server()
        client = self.connect_client()
        client.send("1")
        # The request is in the handler's delay: the shutdown waits for it.
        send_signal(server, "SIGINT")
        self.assertEqual(self.next_status_line(server).text, SHUTDOWN_LINES[0])
        self.assertEqual(self.next_status_line(server).text, SHUTDOWN_LINES[1])
        second = send_signal(server, "SIGINT")
        finished = self.next_status_line(server)
        self.assertEqual(finished.text, SHUTDOWN_LINES[2])
        self.assertGreater(finished.time, second, "the second Ctrl-C came only after the shutdown")
        # Every line once: nothing more follows, and the exit is the clean one.
        server.expect_exit(0)
        self.expect_read_error(client)
        self.assert_socket_removed()

    def test_q_and_ctrl_c_together_shut_down_once(self):
        for first in ["q", "SIGINT"]:
            with self.subTest(first=first):
                self.reset()
                server = self.start_serving_server()
                client = self.connect_client()
                client.send("1")
                time.sleep(HANDLER_DELAY / 4)
                # The request is in the handler's delay: the shutdown waits
                # for it, and the other way to quit comes meanwhile.
                if first == "q":
                    server.type("q")
                else:
                    send_signal(server, "SIGINT")
                self.assertEqual(self.next_status_line(server).text, SHUTDOWN_LINES[0])
                self.assertEqual(self.next_status_line(server).text, SHUTDOWN_LINES[1])
                if first == "q":
                    send_signal(server, "SIGINT")
                else:
                    server.type("q")
                self.assertEqual(self.next_status_line(server).text, SHUTDOWN_LINES[2])
                server.expect_exit(0)
                self.expect_read_error(client)

    def test_control_events_quit_the_client_as_q_does(self):
        server = self.start_serving_server()
        for number, name in enumerate(CTRL_SIGNALS):
            with self.subTest(signal=name):
                client = self.connect_client("birchwick-%d" % number)
                typed = client.send("5")
                _, first = client.expect_match(REPLY)
                self.assertGreaterEqual(first.time - typed, HANDLER_DELAY)
                send_signal(client, name)
                # Like a typed q it does not wait for the four replies still due.
                line = client.read_line()
                if REPLY.match(line.text):  # one may have been on its way
                    line = client.read_line()
                self.assertEqual(line.text, "Reader loop shutdown")
                client.expect_exit(0)
        self.assertTrue(server.running())

    def test_help_on_both_programs(self):
        for program in ["server/ashgrove", "client/birchwick"]:
            name = os.path.basename(program)
            for argument in ["--help", "-h", "/?"]:
                with self.subTest(program=name, argument=argument):
                    self.reset()
                    process = self._start(harness.Process, name, program, [argument])
                    process.expect("Usage: %s [--help | -h | /?]" % name)
                    lines = []
                    while not lines or lines[-1] != "2 for an unknown argument.":
                        lines.append(process.read_line(what="usage line").text)
                    process.expect_exit(0)
                    text = "\n".join(lines)
                    for needed in [PIPE_NAME, "WINAPI_PIPE_ROOT", "Exit codes: 0"]:
                        self.assertIn(needed, text)
                    if not ON_WINE:
                        # Not even the pipe root: the pipe was never touched.
                        self.assertFalse(os.path.exists(self.env["WINAPI_PIPE_ROOT"]))

    def test_an_unknown_argument_prints_the_usage_and_exits_2(self):
        for program in ["server/ashgrove", "client/birchwick"]:
            name = os.path.basename(program)
            with self.subTest(program=name):
                process = self._start(harness.Process, name, program, ["--serve"])
                process.expect_end()
                self.assertEqual(process.wait_exit(), 2)
                process.kill()  # all of stderr
                self.assertEqual(process._stderr[:2], ["unknown argument: --serve",
                                                       "Usage: %s [--help | -h | /?]" % name])

    def test_client_help_never_opens_the_pipe(self):
        peer = self.start_peer_server()
        helper = self._start(harness.Process, "birchwick-help", "client/birchwick", ["--help"])
        self.assertEqual(helper.wait_exit(), 0)
        # The first client the server ever sees is the next one.
        client = self.start_client()
        peer.expect("connected 0")
        client.send("q")
        client.expect("Reader loop shutdown")
        client.expect_exit(0)

    def test_a_line_with_a_windows_line_end_is_the_same_line(self):
        peer = self.start_peer_server()
        client = self.start_client()
        peer.expect_lines(["connected 0", "listening"])
        client.type("1\r\n")
        match, _ = peer.expect_match(PEER_REQUEST)
        self.assertRegex(match.group(3), r"^Message 0 from process \d+$")
        client.expect_match(REPLY)
        client.type("q\r\n")
        client.expect("Reader loop shutdown")
        client.expect_exit(0)
        # One request only, then the client's close.
        peer.expect("gone 0 error 109")

    def test_piped_commands_get_their_replies_before_the_client_quits(self):
        server = self.start_serving_server()
        client = self.connect_client()
        typed = client.type("1\n5\n")
        client.close_input()
        replies = [client.expect_match(REPLY)[1] for _ in range(6)]
        self.assertGreaterEqual(replies[0].time - typed, HANDLER_DELAY)
        client.expect("Reader loop shutdown")
        client.expect_exit(0)
        logged = [server.expect_match(LOG)[0].group(2) for _ in range(6)]
        self.assertEqual([text.split()[1] for text in logged], [str(n) for n in range(6)])
        server.quit()
        server.expect_exit(0)

    def test_ctrl_c_ends_the_wait_for_replies_at_the_end_of_input(self):
        peer = self.start_peer_server()
        client = self.start_client()
        peer.expect_lines(["connected 0", "listening"])
        peer.send("hold")
        peer.expect("held")
        client.type("1\n")
        client.close_input()
        peer.expect_match(PEER_REQUEST)
        send_signal(client, "SIGINT")
        client.expect("Reader loop shutdown")
        client.expect_exit(0)

    def test_piped_commands_stop_waiting_when_the_server_goes(self):
        server = self.start_serving_server()
        client = self.connect_client()
        client.type("50\n")
        client.close_input()
        client.expect_match(REPLY)
        server.type("q")
        for expected in SHUTDOWN_LINES:
            self.assertEqual(self.next_status_line(server).text, expected)
        server.expect_exit(0)
        # Long before the silence that ends the wait otherwise: the
        # reader's end says that no more can come.
        self.assertEqual(client.wait_exit(), harness.CLIENT_FAILED)
        rest = []
        while True:
            try:
                rest.append(client.read_line().text)
            except AssertionError:  # the end of the output
                break
        self.assertIn(READ_ERROR + "109", rest)
        # Requests still being written when the server went fail too (they
        # wait for the server to read them where the pipe has a quota).
        others = [line for line in rest if line != READ_ERROR + "109" and not REPLY.match(line)]
        self.assertTrue(all(WRITE_FAILED.match(line) for line in others), rest)

    def test_ten_clients_piping_five_at_once_all_get_their_replies(self):
        # The pool serves the lowest slot first: the last clients wait about
        # ten seconds for their first reply, and must not give up meanwhile.
        server = self.start_serving_server()
        clients = [self.connect_client("birchwick-%d" % number) for number in range(10)]
        for client in clients:
            client.type("5\n")
            client.close_input()
        for client in clients:
            for _ in range(5):
                client.expect_match(REPLY)
            client.expect("Reader loop shutdown")
            client.expect_exit(0)
        logged = [server.expect_match(LOG)[0].group(2) for _ in range(50)]
        self.assertEqual(len(set(logged)), 50, logged)
        server.quit()
        server.expect_exit(0)

    def test_every_quit_is_reported_as_the_reader_shutdown(self):
        # The reader learns that a failed read was the quit from the flag that
        # q sets before it closes the pipe; set after the close, a good part
        # of the quits would end in the read error line instead.
        peer = self.start_peer_server()
        for number in range(QUITS):
            client = self.start_client("birchwick-%d" % number)
            peer.expect_lines(["connected %d" % number, "listening"])
            client.send("q")
            client.expect("Reader loop shutdown")
            client.expect_exit(0)
            peer.expect("gone %d error 109" % number)

    def test_the_log_escapes_characters_that_reorder_or_hide_text(self):
        server = self.start_serving_server()
        peer = self.connect_peer()
        hidden = [0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069,
                  0x200E, 0x200F, 0x061C, 0x200B, 0xFEFF]
        # Hebrew, and an emoji family joined by zero-width joiners (as UTF-16 units).
        kept = "\\u05e9\\u05dc\\u05d5\\u05dd \\ud83d\\udc68\\u200d\\ud83d\\udc69\\u200d\\ud83d\\udc67"
        command = "".join("<\\u%04x>" % value for value in hidden) + " " + kept
        peer.send("send " + command)
        peer.expect_match(re.compile(r"^sent \d+$"))
        match, _ = server.expect_match(LOG)
        expected = ("".join("<\\u%04x>" % value for value in hidden) + " "
                    + "\u05e9\u05dc\u05d5\u05dd \U0001F468\u200d\U0001F469\u200d\U0001F467")
        self.assertEqual(match.group(2), expected)
        peer.expect_reply()
        server.quit()
        server.expect_exit(0)


if __name__ == "__main__":
    unittest.main()
