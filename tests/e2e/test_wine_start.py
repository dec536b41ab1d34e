"""Programs under Wine start in a memory layout in which Wine's fixed addresses
are free: otherwise a start now and then ends at once with exit code 1 and no
output (see harness._fixed_layout)."""

import unittest

import harness
from harness import ON_WINE, setUpModule, tearDownModule  # noqa: F401

ADDR_NO_RANDOMIZE = 0x0040000
# What Wine reserves for its shared user data (the page 0x7ffe0000) and next to it.
SHARED_DATA_RANGE = (0x7ff00000, 0x7fff0000)
STARTS = 3


def mappings(pid):
    """(start, end, name) of each mapping of the process."""
    with open("/proc/%d/maps" % pid) as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(value, 16) for value in fields[0].split("-"))
            yield start, end, fields[5] if len(fields) > 5 else ""


@unittest.skipUnless(ON_WINE, "a layout that only Wine needs")
class WineStartTest(harness.TestCase):

    def test_loader_heap_is_clear_of_the_shared_user_data(self):
        for number in range(STARTS):
            with self.subTest(start=number):
                peer = self.start_peer_client("peer-%d" % number, open=False)
                # Answering a command means the start went through Wine's setup.
                peer.send("open")
                peer.expect("open error 2")
                pid = peer.popen.pid
                found = list(mappings(pid))
                with open("/proc/%d/personality" % pid) as personality:
                    fixed = int(personality.read(), 16) & ADDR_NO_RANDOMIZE
                preloaded = any(name.endswith("-preloader") for _, _, name in found)
                # Wine's preloader reserves the addresses before anything else
                # is placed; without it only a fixed layout keeps the heap off them.
                self.assertTrue(fixed or preloaded,
                                "address randomization is on and Wine has no preloader: "
                                "run Wine under setarch -R, or install Wine's preloader")
                low, high = SHARED_DATA_RANGE
                for start, end, name in found:
                    if name == "[heap]":
                        self.assertTrue(end <= low or start >= high,
                                        "heap %x-%x in Wine's range %x-%x" % (start, end, low, high))
                peer.send("exit")
                peer.expect_exit(0)


if __name__ == "__main__":
    unittest.main()
