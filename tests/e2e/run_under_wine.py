"""Runs one Windows program under Wine in a fresh prefix; exits with its exit code.

usage: run_under_wine.py PROGRAM.exe [ARGS...]
Environment: E2E_WINE (the wine binary), E2E_TMP (where the prefix goes).
Standard output passes through unchanged; Wine's noise is dropped from
standard error.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    program = sys.argv[1:]
    if not os.path.exists(program[0]):
        print("run_under_wine: %s does not exist" % program[0], file=sys.stderr)
        return 2
    prefix = harness.WinePrefix(label="run")
    try:
        result = subprocess.run(harness.wine_argv(program), env=prefix.env, stdin=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, timeout=540)
        for line in result.stderr.decode("utf-8", "backslashreplace").splitlines():
            if not harness.WINE_NOISE.match(line):
                print(line, file=sys.stderr)
        return result.returncode
    finally:
        prefix.close()


if __name__ == "__main__":
    sys.exit(main())
