#!/usr/bin/env bash
# Builds the Linux programs and starts one of them in this terminal.
# Usage: scripts/run.sh [server|client]   (default: server)
# Two at once (the server in one terminal, a client in another) build once:
# the second waits for the first one's build and then finds nothing to do.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-server}" in
  server | client) ;;
  *) echo "usage: $0 [server|client]" >&2; exit 2 ;;
esac

mkdir -p build
exec 9>build/.run.lock
flock 9
scripts/deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$(nproc)" --target ashgrove birchwick
exec 9>&-  # the program must not keep the lock: the next run.sh would wait for it

case "${1:-server}" in
  server) exec build/linux/server/ashgrove ;;
  client)
    # The hint explains one failure only, the open that found no server,
    # which the client's own first line tells; tee keeps a copy for that.
    # It ignores Ctrl-C and Ctrl-\, which the client answers by quitting
    # with lines still to show.
    output=$(mktemp)
    trap 'rm -f "$output"' EXIT
    set +e
    build/linux/client/birchwick | (trap '' INT QUIT; exec tee "$output")
    status=${PIPESTATUS[0]}
    set -e
    if [[ $status -eq 1 ]] &&
       grep -qxF 'Function returned error code: 2. CreateFileW \\.\Pipe\NamedPipe' "$output"; then
      echo "run.sh: error code 2 means that no server is serving: start 'scripts/run.sh server'" \
           "in another terminal, type s and Enter there, then start the client again." >&2
    fi
    exit $status
    ;;
esac
