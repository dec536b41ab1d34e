"""The pipe is private to its user, and nothing of a request is ever acted on."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness
import raw_peer
import service_checks
from harness import LOG, ON_WINE, PIPE_NAME, setUpModule, tearDownModule  # noqa: F401

OTHER_UID = 65534
# Another user that may still reach the socket file (the tests run as root),
# so that only the pipe's own check of its peer can refuse it.
AS_OTHER_USER = ["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID, "--clear-groups",
                 "--inh-caps=+dac_override", "--ambient-caps=+dac_override"]
ACCESS_DENIED = "Function returned error code: 5. "


def other_user_unavailable():
    """Why a process cannot run as another user here, or None when it can."""
    if ON_WINE:
        return "users and SO_PEERCRED are the Linux pipe's"
    if os.geteuid() != 0:
        return "changing user needs root"
    if shutil.which("setpriv") is None:
        return "setpriv is not installed"
    try:
        result = subprocess.run(AS_OTHER_USER + ["id", "-u"], capture_output=True, timeout=30)
    except OSError as error:
        return "setpriv fails: %s" % error
    if result.returncode != 0 or result.stdout.strip() != str(OTHER_UID).encode():
        return "setpriv fails: %r" % result.stderr[-200:]
    return None


OTHER_USER_PROBLEM = other_user_unavailable()


class SecurityTest(harness.TestCase):

    @unittest.skipIf(OTHER_USER_PROBLEM, OTHER_USER_PROBLEM)
    def test_another_user_is_refused_on_both_ends(self):
        server = self.start_serving_server()
        # A raw peer of another user, with a valid hello: hung up on, given nothing.
        intruder = raw_peer.start(self, "intruder", ["hello"], prefix=AS_OTHER_USER)
        intruder.expect("answer none")
        intruder.expect_exit(0)
        # birchwick as another user: this user's pipe directory is not its own.
        client = harness.Client("other-user-client", AS_OTHER_USER + [harness.program_path("client/birchwick")],
                                self.env)
        self.processes.append(client)
        client.expect(ACCESS_DENIED + "CreateFileW " + PIPE_NAME)
        client.expect_exit(harness.CLIENT_FAILED)
        service_checks.assert_full_service(self, server)

    @unittest.skipIf(ON_WINE, "the pipe directory is the Linux pipe's")
    def test_server_refuses_a_pipe_directory_that_is_not_private(self):
        def link(root):
            target = root + "-target"
            os.mkdir(target, 0o700)
            os.symlink(target, root)
            return target

        def open_mode(root):
            os.mkdir(root)
            os.chmod(root, 0o755)
            return root

        for what, make in [("a link to a private directory", link), ("a directory of mode 0755", open_mode)]:
            with self.subTest(root=what):
                self.reset()
                holds = make(self.env["WINAPI_PIPE_ROOT"])
                server = self._start(harness.Server, "ashgrove", "server/ashgrove")
                server.expect(ACCESS_DENIED + "CreateNamedPipeW " + PIPE_NAME)
                server.expect_exit(1)  # a failed start
                self.assertEqual(os.listdir(holds), [], "a socket file where it must not be")

    def test_request_texts_are_never_acted_on(self):
        scratch = tempfile.mkdtemp(prefix="untouched-", dir=harness.TMP)
        self.addCleanup(shutil.rmtree, scratch, True)
        mark = os.path.join(scratch, "done")
        texts = [
            "%n%n%n%s%s%s%x%p%d %1$s %99999999s",
            "%s" * 200,
            "../../../../../etc/passwd",
            "..\\..\\..\\Windows\\win.ini",
            "$(touch %s) `touch %s` ; touch %s | touch %s && touch %s" % ((mark,) * 5),
            "'quoted' \"double\" <in >out 2>&1 * ? ~ {a,b} [x] # \\",
        ]
        server = self.start_serving_server()
        peer = self.connect_peer()
        for text in texts:
            with self.subTest(text=text[:40]):
                peer.send("send " + text.replace("\\", "\\\\"))  # pipe_peer's escape for a backslash
                peer.expect("sent %d" % harness.wire_size(text))
                match, _ = server.expect_match(LOG)
                self.assertEqual(match.group(2), text)
                self.assertEqual(peer.expect_reply()[0], match.group(1))
        # Control characters alone are made visible, in place.
        peer.send(r"send %s\e[2J$(x)")  # \e: pipe_peer sends an escape character
        peer.expect("sent %d" % harness.wire_size("%s\x1b[2J$(x)"))
        self.assertEqual(server.expect_match(LOG)[0].group(2), r"%s\e[2J$(x)")
        peer.expect_reply()
        self.assertEqual(os.listdir(scratch), [], "a request was run as a command")


if __name__ == "__main__":
    unittest.main()
