"""ashgrove's console: its menu, the keys s and q, the shutdown lines, and when the pipe exists."""

import unittest

import harness
from harness import LOG, REPLY, SHUTDOWN_LINES, setUpModule, tearDownModule  # noqa: F401

STARTING = "Starting server connections"


class ServerConsoleTest(harness.TestCase):

    def test_quit_before_start(self):
        server = self.start_server()
        # No instance exists until serving starts.
        self.assert_no_server()
        server.type("q")
        server.expect_lines(SHUTDOWN_LINES)
        server.expect_exit(0)

    def test_key_sequences(self):
        cases = [
            # (typed, then the end of input?, lines after the prompt)
            ("ssq", False, [STARTING, STARTING] + SHUTDOWN_LINES),
            ("s\nq", False, [STARTING] + SHUTDOWN_LINES),
            ("sq\n", False, [STARTING] + SHUTDOWN_LINES),
            ("quit", False, SHUTDOWN_LINES),
            ("", True, SHUTDOWN_LINES),
            ("s", True, [STARTING] + SHUTDOWN_LINES),
            ("s\n", True, [STARTING] + SHUTDOWN_LINES),
        ]
        for typed, then_end, lines in cases:
            with self.subTest(typed=typed, then_end=then_end):
                self.reset()
                server = self.start_server()
                server.type(typed)
                if then_end:
                    server.close_input()
                server.expect_lines(lines)
                server.expect_exit(0)

    def test_upper_case_keys_are_ignored(self):
        server = self.start_server()
        server.type("SQ\n \tx")
        server.assert_quiet(1.0)
        self.assertTrue(server.running())
        # S did not start serving.
        self.assert_no_server()
        server.type("q")
        server.expect_lines(SHUTDOWN_LINES)
        server.expect_exit(0)

    def test_client_before_start_fails_then_connects_after(self):
        server = self.start_server()
        self.assert_no_server()
        server.start_serving()
        client = self.connect_client()
        client.send("1")
        match, _ = server.expect_match(LOG)
        reply, _ = client.expect_match(REPLY)
        self.assertEqual(match.group(1), reply.group(1))
        server.quit()
        server.expect_exit(0)
        # Shutdown closes the client's instance under it.
        client.expect("Error reading from pipe. Error code: 109")
        client.send("q")
        client.expect_exit(harness.CLIENT_FAILED)
        # And the pipe is gone with the server.
        self.assert_no_server()

    def test_second_start_changes_nothing(self):
        server = self.start_server()
        server.start_serving()
        first = self.connect_client("first")
        server.start_serving()
        second = self.connect_client("second")
        for client in (first, second):
            client.send("1")
        logs = [server.expect_match(LOG)[0] for _ in range(2)]
        replies = [client.expect_match(REPLY)[0] for client in (first, second)]
        self.assertEqual(sorted(m.group(1) for m in logs), sorted(m.group(1) for m in replies))
        server.quit()
        server.expect_exit(0)


if __name__ == "__main__":
    unittest.main()
