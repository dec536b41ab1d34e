"""Checks that a server that went through a fault still serves as before."""

import time

import harness
from harness import BUSY_LINE, LOG

MAX_INSTANCES = 10


def serve_each(test, server, peers, tag):
    """Every peer sends one request and gets its own answer, from the thread that logged it."""
    texts = ["%s %d" % (tag, i) for i in range(len(peers))]
    for peer, text in zip(peers, texts):
        peer.send_text(text)
    threads = [peer.expect_reply()[0] for peer in peers]
    served = {}
    for _ in peers:
        match, _ = server.expect_match(LOG)
        test.assertNotIn(match.group(2), served, "logged twice")
        served[match.group(2)] = match.group(1)
    test.assertEqual(served, dict(zip(texts, threads)))


def assert_full_service(test, server, present=(), tag="after"):
    """All ten instances can be taken next to the present peers, an eleventh client is
    turned away, and each of the ten is served. An instance or slot that a fault
    left behind would keep the count short.
    """
    peers = list(present)
    while len(peers) < MAX_INSTANCES:
        peers.append(test.connect_peer("%s-%d" % (tag, len(peers))))
    busy = test.start_client("%s-eleventh" % tag, menu=False)
    busy.expect(BUSY_LINE)
    busy.expect_exit(harness.CLIENT_FAILED)
    serve_each(test, server, peers, tag)
    return peers


def serve_each_across(test, servers, peers, tag):
    """serve_each with several servers on one name: every peer gets its own answer, from the
    thread of whichever server logged its request. Returns, per peer, the index of its server."""
    texts = ["%s %d" % (tag, i) for i in range(len(peers))]
    for peer, text in zip(peers, texts):
        peer.send_text(text)
    threads = [peer.expect_reply()[0] for peer in peers]
    # A request is logged before its reply is written: every line is written by
    # now, though it may still be on its way to the test.
    served = {}
    deadline = time.monotonic() + harness.LINE_TIMEOUT
    while len(served) < len(peers):
        for index, server in enumerate(servers):
            while server.has_line():
                match, _ = server.expect_match(LOG)
                test.assertNotIn(match.group(2), served, "logged twice")
                served[match.group(2)] = (index, match.group(1))
        if len(served) < len(peers):
            test.assertLess(time.monotonic(), deadline, "logged: %s" % sorted(served))
            time.sleep(0.05)
    test.assertEqual({text: thread for text, (_, thread) in served.items()}, dict(zip(texts, threads)))
    return [served[text][0] for text in texts]
