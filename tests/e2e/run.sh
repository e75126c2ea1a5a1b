#!/usr/bin/env bash
# End-to-end tests: the real executables driven by real clients.
# Runs every tests/e2e/*.test.mjs with Node's test runner; the build
# directory is handed on as KORVENDAL_BUILD.
#
# In a sanitizer build each test file's programs write their reports to
# BUILD/sanitizer-reports/e2e/<test file>/ and a report fails its test
# (lib/sanitizers.mjs); a process that none of them started (a leftover
# that ends later) writes to BUILD/sanitizer-reports/e2e/elsewhere/. Every
# report is listed again at the end, and fails the run.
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
if [ ! -f "$BUILD/sanitizers.env" ]; then
  exec node --test --test-concurrency=1 "${tests[@]}"
fi

reports="$BUILD/sanitizer-reports/e2e"
rm -rf "$reports"
mkdir -p "$reports/elsewhere"
set -a
# shellcheck disable=SC1091
. "$BUILD/sanitizers.env"
set +a
for key in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS; do
  export "$key=${!key:+${!key}:}log_path=$reports/elsewhere/report"
done
status=0
node --test --test-concurrency=1 "${tests[@]}" || status=$?
found="$(find "$reports" -type f -name 'report.*' -size +0 | sort)"
if [ -n "$found" ]; then
  echo "e2e: sanitizer reports (each failed its test, or came from elsewhere):" >&2
  echo "$found" >&2
  for file in $found; do
    case "$file" in "$reports/elsewhere/"*) cat "$file" >&2 ;; esac
  done
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
