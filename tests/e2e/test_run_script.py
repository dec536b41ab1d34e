"""scripts/run.sh client: the client as the script starts it, and the hint it
adds on stderr only for the failure that the hint explains.

The script runs in a copy of the source tree's layout whose dependency step
and cmake do nothing, and whose build folder holds the programs under test."""

import os
import shutil
import stat
import tempfile
import unittest

import harness
from harness import ON_WINE, REPLY, setUpModule, tearDownModule  # noqa: F401

SOURCE_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HINT = "run.sh: error code 2 means that no server is serving"
READ_ERROR = "Error reading from pipe. Error code: "


def write_executable(path, text):
    with open(path, "w") as script:
        script.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


@unittest.skipIf(ON_WINE, "run.sh starts the Linux build")
class RunScriptTest(harness.TestCase):

    def setUp(self):
        tree = tempfile.mkdtemp(prefix="run-sh-", dir=harness.TMP)
        self.addCleanup(shutil.rmtree, tree, True)
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy(os.path.join(SOURCE_ROOT, "scripts", "run.sh"), os.path.join(tree, "scripts"))
        write_executable(os.path.join(tree, "scripts", "deps.sh"), "#!/bin/sh\nexit 0\n")
        self.stubs = os.path.join(tree, "bin")
        os.makedirs(self.stubs)
        write_executable(os.path.join(self.stubs, "cmake"), "#!/bin/sh\nexit 0\n")
        os.makedirs(os.path.join(tree, "build", "linux", "client"))
        os.symlink(harness.program_path("client/birchwick"),
                   os.path.join(tree, "build", "linux", "client", "birchwick"))
        self.script = os.path.join(tree, "scripts", "run.sh")
        super().setUp()

    def reset(self):
        super().reset()
        self.env["PATH"] = self.stubs + os.pathsep + self.env.get("PATH", "")

    def run_client(self):
        client = harness.Client("run.sh-client", ["bash", self.script, "client"], self.env)
        self.processes.append(client)
        return client

    def stderr_of(self, client):
        client.kill()  # all of stderr
        return client._stderr

    def test_hint_when_no_server_is_serving(self):
        client = self.run_client()
        client.expect(harness.NO_SERVER_LINE)
        client.expect_exit(harness.CLIENT_FAILED)
        self.assertEqual([line for line in self.stderr_of(client) if line.startswith("run.sh:")],
                         [HINT + ": start 'scripts/run.sh server' in another terminal, type s and Enter"
                                 " there, then start the client again."])

    def test_no_hint_for_other_endings(self):
        for how in ["server gone, then q", "q"]:
            with self.subTest(how=how):
                self.reset()
                peer = self.start_peer_server()
                client = self.run_client()
                client.expect_menu()
                peer.expect_lines(["connected 0", "listening"])
                client.send("1")
                peer.expect_match(harness.PEER_REQUEST)
                client.expect_match(REPLY)
                if how == "q":
                    code = 0
                else:
                    peer.send("close")
                    peer.expect("closed")
                    client.expect(READ_ERROR + "109")
                    code = harness.CLIENT_FAILED
                client.send("q")
                if code == 0:
                    client.expect("Reader loop shutdown")
                client.expect_exit(code)
                self.assertEqual([line for line in self.stderr_of(client) if line.startswith("run.sh:")], [])


if __name__ == "__main__":
    unittest.main()
