#!/usr/bin/env bash
# End-to-end tests: the real executables driven by real clients.
# Runs every tests/e2e/*.test.mjs with Node's test runner; the build
# directory is handed on as KORVENDAL_BUILD.
set -euo pipefail
BUILD="${1:-build}"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
cd "$ROOT/tests/e2e"
shopt -s nullglob
tests=(*.test.mjs)
if [ ${#tests[@]} -eq 0 ]; then
  echo "e2e: no tests"
  exit 0
fi
if [ -f package-lock.json ] && { [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; }; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  touch node_modules
fi
export KORVENDAL_BUILD="$BUILD" KORVENDAL_SOURCE_DIR="$ROOT"
exec node --test --test-concurrency=1 "${tests[@]}"
