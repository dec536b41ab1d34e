#!/usr/bin/env bash
# Runs ashgrove and birchwick under valgrind's memcheck for one whole run
# each (tests/valgrind/full_run.py): no error, nothing lost, exit code 0.
# Usage: scripts/valgrind.sh [BUILD_DIR]   (default build/linux, built when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

dir=$(realpath -m "${1:-build/linux}")
if [[ ! -x "$dir/server/ashgrove" || ! -x "$dir/client/birchwick" ]]; then
  cmake --preset linux -B "$dir" >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target ashgrove birchwick
fi

cd "$repo/tests/valgrind"
E2E_PLATFORM=linux E2E_BIN_DIR="$dir" E2E_TMP="$dir/valgrind-tmp" VALGRIND_LOGS="$dir/valgrind-logs" \
  python3 -m unittest -v full_run
