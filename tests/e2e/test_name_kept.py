"""The pipe's files in the pipe directory taken from a serving ashgrove (removed, replaced by a
file or by another socket, the directory removed or swapped): it makes them again and serves new
clients within a few seconds; a directory that is not the user's own private one is never used."""

import os
import shutil
import socket
import stat
import time
import unittest

import harness
import raw_peer
import service_checks
from harness import ON_WINE, setUpModule, tearDownModule  # noqa: F401

ACCESS_DENIED = 5
# The server looks at its files twice a second; clients retry for longer than that.
KEPT_WITHIN = 5.0


def files_named(root, prefix):
    return [os.path.join(root, name) for name in os.listdir(root) if name.startswith(prefix)]


@unittest.skipIf(ON_WINE, "the pipe's files exist on the Linux build only")
class NameKeptTest(harness.TestCase):

    def setUp(self):
        super().setUp()
        self.root = self.env["WINAPI_PIPE_ROOT"]
        self.server = self.start_serving_server()
        self.present = self.connect_peer("present")
        service_checks.serve_each(self, self.server, [self.present], "before")
        self.foreign = None
        self.addCleanup(lambda: self.foreign and self.foreign.close())

    def assert_served_again(self, tag):
        began = time.monotonic()
        newcomer = self.connect_peer("newcomer-" + tag, timeout=KEPT_WITHIN)
        self.assertLess(time.monotonic() - began, KEPT_WITHIN)
        service_checks.serve_each(self, self.server, [self.present, newcomer], tag)
        # The pipe's own file is a socket of the server's again: a raw peer gets its answer.
        deadline = time.monotonic() + KEPT_WITHIN
        while True:
            try:
                peer = raw_peer.RawPeer(raw_peer.socket_path(self.env), timeout=2.0)
                peer.send(raw_peer.HELLO)
                answer = peer.receive(raw_peer.ANSWER_SIZE, timeout=2.0)
                if raw_peer.answer_status(answer) is not None:
                    break
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, "the pipe's file was not taken back")
            time.sleep(0.2)

    def replace_pipe_file(self, make):
        path = raw_peer.socket_path(self.env)
        aside = path + ".new"
        make(aside)
        os.rename(aside, path)

    def test_pipe_file_removed(self):
        os.unlink(raw_peer.socket_path(self.env))
        self.assert_served_again("removed")

    def test_pipe_file_replaced_by_a_file(self):
        self.replace_pipe_file(lambda p: open(p, "w").close())
        self.assert_served_again("file")

    def test_pipe_file_replaced_by_a_foreign_listening_socket(self):
        def listen(p):
            self.foreign = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.foreign.bind(p)
            self.foreign.listen(8)
        self.replace_pipe_file(listen)
        self.assert_served_again("foreign")

    def test_registry_removed(self):
        for path in files_named(self.root, "Instances."):
            os.unlink(path)
        self.assert_served_again("registry")

    def test_server_socket_removed(self):
        for path in files_named(self.root, "Socket."):
            os.unlink(path)
        self.assert_served_again("socket")

    def test_directory_removed(self):
        shutil.rmtree(self.root)
        self.assert_served_again("directory removed")
        self.assertEqual(stat.S_IMODE(os.lstat(self.root).st_mode), 0o700)

    def test_directory_swapped_for_another_private_one(self):
        os.rename(self.root, self.root + ".old")
        os.mkdir(self.root, 0o700)
        self.assert_served_again("directory swapped")

    def test_directory_not_private_is_never_used(self):
        os.rename(self.root, self.root + ".old")
        os.mkdir(self.root)
        os.chmod(self.root, 0o755)
        time.sleep(1.5)  # a few of the server's looks
        client = self.start_peer_client("refused", open=False)
        client.send("open")
        client.expect("open error %d" % ACCESS_DENIED)
        self.assertEqual(os.listdir(self.root), [], "the server used a directory that others may read")
        os.chmod(self.root, 0o700)
        self.assert_served_again("directory made private")


if __name__ == "__main__":
    unittest.main()
