"""ashgrove and birchwick under valgrind's memcheck, for one whole run each.

The server starts serving, one client sends 1 and then 5 requests, another
sends 1, both quit, the server quits. Every program must end cleanly with no
memcheck error and nothing lost (definitely or indirectly).

Run by scripts/valgrind.sh; E2E_BIN_DIR names the Linux build folder.
"""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import REPLY, LOG  # noqa: E402

# Each program under valgrind starts in seconds and runs several times slower.
SLOW = 120.0
VALGRIND_FAILED = 99
LOST = re.compile(r"(definitely|indirectly) lost: ([\d,]+) bytes")
ERRORS = re.compile(r"ERROR SUMMARY: (\d+) errors")


class FullRunUnderValgrind(harness.TestCase):

    def under_valgrind(self, kind, name, relative):
        log = os.path.join(self.logs, name + ".log")
        argv = ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=%d" % VALGRIND_FAILED,
                "--track-origins=yes", "--log-file=" + log, harness.program_path(relative)]
        process = kind(name, argv, self.env)
        self.processes.append(process)
        return process, log

    def assert_clean(self, process, log):
        code = process.wait_exit(SLOW)
        with open(log, encoding="utf-8", errors="replace") as f:
            report = f.read()
        lost = {kind: int(amount.replace(",", "")) for kind, amount in LOST.findall(report)}
        errors = ERRORS.findall(report)
        self.assertTrue(errors, "%s: no memcheck summary in %s" % (process.name, log))
        self.assertEqual((code, int(errors[-1]), lost.get("definitely", 0), lost.get("indirectly", 0)),
                         (0, 0, 0, 0), "%s: exit code, errors, definitely and indirectly lost bytes\n%s"
                         % (process.name, report[-4000:]))

    def wait_for_instance(self):
        """The pipe's socket file appears with the first instance that serving creates."""
        socket_file = os.path.join(self.env["WINAPI_PIPE_ROOT"], "namedpipe")
        deadline = time.monotonic() + SLOW
        while not os.path.exists(socket_file):
            self.assertLess(time.monotonic(), deadline, "no pipe instance after s")
            time.sleep(0.1)

    def client_session(self, name, batches):
        client, log = self.under_valgrind(harness.Client, name, "client/birchwick")
        client.expect_lines(harness.CLIENT_MENU, SLOW)
        client.expect_text(harness.PROMPT, SLOW)
        for batch in batches:
            client.send(str(batch))
            for _ in range(batch):
                client.expect_match(REPLY, SLOW)
        client.send("q")
        client.expect("Reader loop shutdown", SLOW)
        client.expect_end(SLOW)
        return client, log

    def test_whole_run_leaks_nothing(self):
        self.logs = os.path.join(os.environ.get("VALGRIND_LOGS") or harness.TMP, "valgrind-%d" % os.getpid())
        os.makedirs(self.logs, exist_ok=True)
        server, server_log = self.under_valgrind(harness.Server, "ashgrove", "server/ashgrove")
        server.expect_lines(harness.SERVER_MENU, SLOW)
        server.expect_text(harness.PROMPT, SLOW)
        server.type("s")
        server.expect("Starting server connections", SLOW)
        self.wait_for_instance()

        sessions = [self.client_session("birchwick-1-5", [1, 5]), self.client_session("birchwick-1", [1])]
        served = [server.expect_match(LOG, SLOW)[0].group(2) for _ in range(7)]
        self.assertEqual(len(set(served)), 7, served)

        server.type("q")
        server.expect_lines(harness.SHUTDOWN_LINES, SLOW)
        server.expect_end(SLOW)
        for client, log in sessions:
            self.assert_clean(client, log)
        self.assert_clean(server, server_log)


if __name__ == "__main__":
    unittest.main()
