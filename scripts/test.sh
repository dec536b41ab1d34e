#!/usr/bin/env bash
# Builds everything for Linux and for Windows (mingw-w64) and runs every test:
# unit, conformance, end-to-end and load tests natively, the Windows build's
# conformance and end-to-end tests under Wine; then the sanitizer, fuzzing and
# valgrind runs.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
scripts/deps.sh --windows --checks

cmake --preset mingw >/dev/null
cmake --build --preset mingw -j"$jobs"

cmake --preset linux -DWINDOWS_BUILD_DIR="$PWD/build/mingw" >/dev/null
cmake --build --preset linux -j"$jobs"

ctest --preset linux -j"$jobs" --timeout 900

# The same suites under the sanitizers, every fuzzer for a minute, memcheck.
scripts/sanitize.sh
scripts/fuzz.sh 60
scripts/valgrind.sh build/linux
