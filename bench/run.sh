#!/usr/bin/env bash
# Builds the release preset into its own folder and runs every benchmark in
# one process, printing one table of figures, baselines and ratios.
# When mingw-w64 and Wine are installed, the Windows build's round trip runs
# under Wine as a peer figure.
#
# Usage: bench/run.sh [--quick] [pipe_bench options]
#   --quick (or BENCH_QUICK=1): each benchmark once, briefly (for CI)
#   BENCH_NO_WINE=1: leave out the Wine figure
set -euo pipefail
cd "$(dirname "$0")/.."

# Other builds and tests may share the machine: at most eight compile jobs.
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
release_dir=build/bench-release
mingw_dir=build/bench-mingw
wine=/usr/lib/wine/wine64

scripts/deps.sh
cmake --preset release -B "$release_dir" >/dev/null
cmake --build "$release_dir" -j"$jobs" --target pipe_bench ashgrove >/dev/null

wine_args=()
if [[ "${BENCH_NO_WINE:-0}" == "0" ]] && command -v x86_64-w64-mingw32-g++-posix >/dev/null &&
   [[ -x "$wine" ]]; then
  cmake --preset mingw -B "$mingw_dir" >/dev/null
  cmake --build "$mingw_dir" -j"$jobs" --target pipe_roundtrip >/dev/null
  # A prefix of its own, kept between runs: a new one takes seconds to build.
  wine_args=(--wine "$wine" --wine-exe "$mingw_dir/bench/pipe_roundtrip.exe"
             --wine-prefix "$PWD/$mingw_dir/wine-prefix")
fi

exec "$release_dir/bench/pipe_bench" "${wine_args[@]}" "$@"
