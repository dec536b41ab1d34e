"""The routine echo example (completion routines on one thread) with its client."""

import unittest

import example_checks
import harness
from harness import setUpModule, tearDownModule  # noqa: F401


class RoutineExampleTest(example_checks.ExampleChecks, harness.TestCase):
    MODEL = "routine"


if __name__ == "__main__":
    unittest.main()
