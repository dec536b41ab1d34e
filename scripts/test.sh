#!/usr/bin/env bash
# Builds everything for Linux and for Windows (mingw-w64) and runs every test:
# unit, conformance, end-to-end and load tests natively, the Windows build's
# conformance and end-to-end tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
scripts/deps.sh --windows

cmake --preset mingw >/dev/null
cmake --build --preset mingw -j"$jobs"

cmake --preset linux -DWINDOWS_BUILD_DIR="$PWD/build/mingw" >/dev/null
cmake --build --preset linux -j"$jobs"

ctest --preset linux -j"$jobs" --timeout 900
