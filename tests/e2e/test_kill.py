"""Processes killed with SIGKILL: clients in the middle of their requests, and the server itself."""

import os
import re
import time
import unittest

import harness
import raw_peer
import service_checks
from harness import HANDLER_DELAY, LOG, ON_WINE, REPLY, setUpModule, tearDownModule  # noqa: F401

POOL_THREADS = 4
READ_ERROR = "Error reading from pipe. Error code: "
WRITE_FAILED = re.compile(r"^Function returned error code: (\d+)\.$")
REQUEST = re.compile(r"^Message (\d+) from process (\d+)$")


class KillTest(harness.TestCase):

    def test_clients_killed_while_every_pool_thread_serves_them(self):
        server = self.start_serving_server()
        victims = [self.connect_client("victim-%d" % i) for i in range(POOL_THREADS)]
        for victim in victims:
            victim.send("1")
        # Well inside the handler's delay: no reply can have been written yet.
        time.sleep(HANDLER_DELAY / 2)
        for victim in victims:
            victim.kill()
            victim.expect_end()  # no reply had come: it died inside the handler's delay
        # Each handler still ran to its end: its request is logged; the reply has nowhere to go.
        logged = [server.expect_match(LOG)[0].group(2) for _ in victims]
        self.assertEqual(sorted(REQUEST.match(text).group(1) for text in logged), ["0"] * POOL_THREADS, logged)
        self.assertTrue(server.running())
        service_checks.assert_full_service(self, server)

    @unittest.skipIf(ON_WINE, "a message half on its way needs the Linux pipe's raw socket")
    def test_client_killed_half_way_through_a_long_message(self):
        server = self.start_serving_server()
        bystander = self.connect_peer("bystander")
        # 300 kB of a message of 1 MiB, then the writer stops and is killed.
        writer = raw_peer.start(self, "half-writer", ["hello", "header %d" % (1 << 20), "bytes 300000", "wait"])
        writer.expect("answer %d" % raw_peer.HELLO_OK)
        writer.expect_lines(["header sent", "bytes sent", "waiting"])
        # Its slot waits for the rest; another client is served meanwhile.
        service_checks.serve_each(self, server, [bystander], "meanwhile")
        writer.kill()
        # The half message is never handled; everything else goes on.
        service_checks.assert_full_service(self, server, [bystander])

    def test_server_killed_under_its_clients(self):
        server = self.start_serving_server()
        clients = [self.connect_client("client-%d" % i) for i in range(3)]
        clients[0].send("1")
        server.expect_match(LOG)
        clients[0].expect_match(REPLY)
        clients[1].send("5")  # still being served when the server dies
        server.expect_match(LOG)
        server.kill()
        for client in clients:
            # A reply written just before the end may come first.
            line = client.read_line()
            while REPLY.match(line.text):
                line = client.read_line()
            self.assertEqual(line.text, READ_ERROR + "109", client.name)
        # Each stays in its menu until its next request fails; then it ends normally.
        for client in clients:
            self.assertTrue(client.running())
            client.send("1")
            match, _ = client.expect_match(WRITE_FAILED)
            self.assertNotEqual(int(match.group(1)), 0)
            client.expect_exit(harness.CLIENT_FAILED)

        if not ON_WINE:
            # The socket file outlived its server; the next server takes the name over.
            self.assertTrue(os.path.exists(raw_peer.socket_path(self.env)), "the killed server's socket file")
        # Nobody listens there any more: no such pipe.
        self.assert_no_server()
        successor = self.start_serving_server()
        client = self.connect_client("after")
        typed = client.send("1")
        match, line = client.expect_match(REPLY)
        self.assertGreaterEqual(line.time - typed, HANDLER_DELAY)
        self.assertEqual(successor.expect_match(LOG)[0].group(1), match.group(1))
        client.send("q")
        client.expect("Reader loop shutdown")
        client.expect_exit(0)
        successor.quit()
        successor.expect_exit(0)
        if not ON_WINE:
            self.assertFalse(os.path.exists(raw_peer.socket_path(self.env)), "left behind by a clean shutdown")
            # Nor anything of the killed one's: its own socket and the name's
            # registry went once the successor had the name.
            self.assertEqual(os.listdir(self.env["WINAPI_PIPE_ROOT"]), [])


if __name__ == "__main__":
    unittest.main()
