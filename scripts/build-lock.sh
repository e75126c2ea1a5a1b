#!/usr/bin/env bash
# Runs a command holding the lock of a build folder, so that two makes (a
# `make test` and a `make run`, say) configure and build one folder in turn
# rather than at once.
#
#   scripts/build-lock.sh BUILD SECONDS COMMAND [ARGUMENT...]
#
# Makes BUILD if need be and waits for its lock (BUILD/.build.lock, an
# flock) for SECONDS at most; past that it fails, saying who to wait for,
# and runs nothing. The command's status is the script's.
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 BUILD SECONDS COMMAND [ARGUMENT...]" >&2
  exit 2
fi
build="$1" wait="$2"
shift 2
case "$wait" in
  '' | *[!0-9]*)
    echo "build-lock: the wait must be a whole number of seconds, not '$wait'" >&2
    exit 2
    ;;
esac
mkdir -p "$build"
lock="$build/.build.lock"
exec 9>>"$lock"
if ! flock -n 9; then
  echo "build-lock: another make is configuring or building $build; waiting for it (up to $wait s)" >&2
  if ! flock -w "$wait" 9; then
    echo "build-lock: $build is still being configured or built by another make after $wait s (its lock" \
      "$lock is held); run this again once that one is done" >&2
    exit 1
  fi
fi
# The lock is this shell's alone: what the command leaves running does not
# hold it.
"$@" 9>&-
