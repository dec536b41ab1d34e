#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
# Usage: deps.sh [--windows] [--checks]   (--windows adds mingw-w64 and Wine;
#        --checks adds clang and its fuzzer runtime, valgrind and setpriv)
set -euo pipefail

packages=(cmake make g++ libgtest-dev python3)
for option in "$@"; do
  case "$option" in
    --windows) packages+=(g++-mingw-w64-x86-64 wine64) ;;
    --checks) packages+=(clang libclang-rt-14-dev valgrind util-linux) ;;
    *) echo "usage: $0 [--windows] [--checks]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# With recommends: Wine's recommended libraries are part of the setup its tests ran on.
$sudo apt-get install -y -qq "${missing[@]}"
