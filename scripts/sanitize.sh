#!/usr/bin/env bash
# Builds the sanitizer presets and runs the unit and the Linux end-to-end
# suites in each; any sanitizer report fails the run.
# Usage: scripts/sanitize.sh [asan] [tsan]      (default: both)
# Environment: BUILD_PREFIX  where the build folders go, <prefix>asan and
#              <prefix>tsan (default build/, as the presets say)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

jobs=$(nproc)
prefix=${BUILD_PREFIX:-build/}
kinds=("$@")
[[ ${#kinds[@]} -eq 0 ]] && kinds=(asan tsan)

# A report ends the program at once with a failing exit code, and the e2e
# harness also fails a test whose programs wrote one to stderr. The heap
# tests ask for absurd sizes on purpose: those must fail, not abort.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$repo/tests/sanitizers/tsan.supp"

failed=()
for kind in "${kinds[@]}"; do
  case "$kind" in
    asan|tsan) ;;
    *) echo "usage: $0 [asan] [tsan]" >&2; exit 2 ;;
  esac
  dir="${prefix}${kind}"
  echo "== $kind: building in $dir"
  cmake --preset "$kind" -B "$dir" >/dev/null
  cmake --build "$dir" -j"$jobs"
  # Every suite runs, also after one has failed.
  echo "== $kind: unit tests"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 600 -L unit || failed+=("$kind unit")
  echo "== $kind: end-to-end tests (Linux)"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 900 -L e2e -LE wine || failed+=("$kind e2e")
done

if [[ ${#failed[@]} -gt 0 ]]; then
  printf 'sanitizer runs failed: %s\n' "${failed[*]}" >&2
  exit 1
fi
