"""The port echo example (a completion port served by four threads) with its client."""

import unittest

import example_checks
import harness
from harness import setUpModule, tearDownModule  # noqa: F401


class PortExampleTest(example_checks.ExampleChecks, harness.TestCase):
    MODEL = "port"


if __name__ == "__main__":
    unittest.main()
