#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs them all at once, each
# for a bounded time, starting from its seed corpus. A finding fails the run;
# its input is kept in the findings folder, to be added to
# tests/fuzz/corpus/<target>/ once understood, so that ctest replays it.
# Usage: scripts/fuzz.sh [SECONDS]      (default 60 per target)
# Environment: FUZZ_BUILD_DIR (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

seconds=${1:-60}
dir=${FUZZ_BUILD_DIR:-build/fuzz}
cmake --preset fuzz -B "$dir" >/dev/null
cmake --build "$dir" -j"$(nproc)"

run="$dir/fuzz-run"
rm -rf "$run"
mkdir -p "$run"
# The pipe targets free some memory on the I/O thread, after the input has
# run; libFuzzer's per-input leak check would then scan the heap on every
# input. Leaks are looked for by the ASan unit and e2e runs and by valgrind.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=0"

pids=()
names=()
for source in tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  name=${name#fuzz_}
  mkdir -p "$run/$name/corpus" "$run/$name/findings"
  # A scratch copy: what the fuzzer adds stays out of the repository.
  cp tests/fuzz/corpus/"$name"/* "$run/$name/corpus/"
  "$repo/$dir/tests/fuzz/fuzz_$name" "$run/$name/corpus" -max_total_time="$seconds" -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$run/$name/findings/" >"$run/$name/log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/$name/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$run/$name/log")
  echo "fuzz $name: $status, ${runs:-?} inputs in ${seconds} s (${rate:-?}/s)"
  if [[ $status == FAILED ]]; then
    # The target's own line says what it found; the sanitizer's say where.
    grep -E '^(pipe |wire |utf|==[0-9]+==|SUMMARY|    #[0-9] )' "$run/$name/log" | head -30 >&2
    echo "inputs: $(ls -d "$run/$name/findings"/* 2>/dev/null | tr '\n' ' ')" >&2
  fi
done
exit "$failed"
