"""Two ashgroves on one pipe name share it, as on Windows: both serve, ten clients in all, and
one that is killed leaves the name to the other."""

import unittest

import harness
import service_checks
from harness import BUSY_LINE, setUpModule, tearDownModule  # noqa: F401

MAX_INSTANCES = service_checks.MAX_INSTANCES


class TwoServersTest(harness.TestCase):

    def start_two(self):
        first = self.start_server("first")
        second = self.start_server("second")
        first.start_serving()
        second.start_serving()
        return [first, second]

    def assert_busy(self, name):
        client = self.start_client(name, menu=False)
        client.expect(BUSY_LINE)
        client.expect_exit(harness.CLIENT_FAILED)

    def test_ten_clients_are_shared_and_the_eleventh_is_busy(self):
        servers = self.start_two()
        # One after the other: each takes the instance that has listened
        # longest, which is the other server's as often as not.
        peers = [self.connect_peer("peer-%d" % i) for i in range(MAX_INSTANCES)]
        self.assert_busy("eleventh")
        owners = service_checks.serve_each_across(self, servers, peers, "shared")
        self.assertEqual(sorted(set(owners)), [0, 1], "both serve: %s" % owners)
        for server in servers:
            server.quit()
            server.expect_exit(0)

    def test_the_other_serves_ten_once_one_is_killed(self):
        servers = self.start_two()
        peers = [self.connect_peer("before-%d" % i) for i in range(4)]
        owners = service_checks.serve_each_across(self, servers, peers, "before")
        self.assertEqual(sorted(set(owners)), [0, 1], "both serve: %s" % owners)
        killed, survivor = servers
        killed.kill()
        left = [peer for peer, owner in zip(peers, owners) if owner == 1]
        # The killed one's instances count no more: ten in all at the survivor,
        # the eleventh busy, and nobody handed to the dead one.
        service_checks.assert_full_service(self, survivor, left, "after")
        survivor.quit()
        survivor.expect_exit(0)
        self.assert_no_server()


if __name__ == "__main__":
    unittest.main()
