#!/usr/bin/env bash
# Builds the Linux programs and starts one of them in this terminal.
# Usage: scripts/run.sh [server|client]   (default: server)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$(nproc)" --target ashgrove birchwick

case "${1:-server}" in
  server) exec build/linux/server/ashgrove ;;
  client) exec build/linux/client/birchwick ;;
  *) echo "usage: $0 [server|client]" >&2; exit 2 ;;
esac
