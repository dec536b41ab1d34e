"""The sync echo example (a blocking thread per instance) with its client."""

import unittest

import example_checks
import harness
from harness import setUpModule, tearDownModule  # noqa: F401


class SyncExampleTest(example_checks.ExampleChecks, harness.TestCase):
    MODEL = "sync"


if __name__ == "__main__":
    unittest.main()
