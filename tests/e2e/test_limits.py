"""ashgrove's ten pipe instances: ten clients in, the eleventh turned away, room again when one leaves."""

import os
import time
import unittest

import harness
import service_checks
from harness import BUSY_LINE, setUpModule, tearDownModule  # noqa: F401


class LimitsTest(harness.TestCase):

    def assert_busy(self):
        """A client opening now finds every instance taken."""
        client = self.start_client("eleventh", menu=False)
        client.expect(BUSY_LINE)
        client.expect_exit(harness.CLIENT_FAILED)

    def test_eleventh_client_is_busy_until_one_leaves(self):
        server = self.start_serving_server()
        peers = [self.connect_peer("peer-%d" % i) for i in range(service_checks.MAX_INSTANCES)]
        self.assert_busy()
        # The server keeps retrying; while all ten stay, the answer stays the same.
        time.sleep(1.5)
        self.assert_busy()
        service_checks.serve_each(self, server, peers, "full house")

        leaving = peers.pop(3)
        leaving.send("exit")
        leaving.expect_exit(0)
        # Within a few seconds the server has an instance waiting again.
        newcomer = self.connect_peer("newcomer", timeout=15.0)
        peers.append(newcomer)
        self.assert_busy()
        service_checks.serve_each(self, server, peers, "after the change")

    def test_every_client_that_left_frees_its_instance(self):
        server = self.start_serving_server()
        # Three rounds of ten: instances and slots of the earlier rounds must
        # all have been given back.
        for round_number in range(3):
            peers = [self.connect_peer("round-%d-peer-%d" % (round_number, i)) for i in range(service_checks.MAX_INSTANCES)]
            self.assert_busy()
            service_checks.serve_each(self, server, peers[:2], "round %d" % round_number)
            for peer in peers:
                peer.send("exit")
            for peer in peers:
                peer.expect_exit(0)

    def test_retry_while_all_are_busy_waits_between_attempts(self):
        server = self.start_serving_server()
        peers = [self.connect_peer("peer-%d" % i) for i in range(service_checks.MAX_INSTANCES)]
        self.assert_busy()
        # Bounds the waste, not the speed: a retry without its pause keeps a
        # core busy the whole time (under Wine about 40 % of one in the
        # program, the rest in wineserver); with it, next to nothing is used.
        used_before, began = cpu_seconds(server.popen.pid), time.monotonic()
        time.sleep(4.0)
        used = cpu_seconds(server.popen.pid) - used_before
        self.assertLess(used, 0.2 * (time.monotonic() - began), "CPU seconds while all ten are busy")
        service_checks.serve_each(self, server, peers, "still served")


def cpu_seconds(pid):
    """User and system time the process has used so far (under Wine: the program's Linux process)."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    unittest.main()
