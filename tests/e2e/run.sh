#!/usr/bin/env bash
# End-to-end tests: the real executables driven by real clients.
#
#   tests/e2e/run.sh [BUILD [FILE...]]
#   tests/e2e/run.sh --packages
#
# Runs every tests/e2e/*.test.mjs, or only the FILEs named (a path, or a
# file's name in tests/e2e with or without its .test.mjs), one at a time with
# Node's test runner; the build directory (default: build, relative to the
# repository, configured) is handed on as KORVENDAL_BUILD, its programs and
# the harness's built first where they are missing or out of date. The
# tests' packages (the MCP client) are installed first when the lockfile is
# newer than them; --packages only installs them.
#
# Each file runs in a scratch folder of its own, under the build's
# leftover-guard (tests/support/harness): in the tests' own environment
# (none of the user's settings, a HOME of its own, no measurement server at
# the default address) and as the subreaper of whatever the file starts: a
# process of the file's own that still lives once the file is done (after a
# minute's patience, for the leak checks of a sanitizer build) fails the
# file, named, and is killed.
#
# In a sanitizer build each test file's programs write their reports to
# BUILD/sanitizer-reports/e2e/<test file>/ and a report fails its test
# (lib/sanitizers.mjs); a process that none of them started (a leftover
# that ends later) writes to BUILD/sanitizer-reports/e2e/elsewhere/. A
# failing test's message carries the heads of the reports (their error lines
# and the top frames of our code). Every report is listed again at the end,
# with its head (the whole of those from elsewhere), and fails the run.
set -euo pipefail
E2E="$(cd "$(dirname "$0")" && pwd)"

install_packages() {
  if [ -f "$E2E/package-lock.json" ] &&
     { [ ! -d "$E2E/node_modules" ] || [ "$E2E/package-lock.json" -nt "$E2E/node_modules" ]; }; then
    (cd "$E2E" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    touch "$E2E/node_modules"
  fi
}
if [ "${1:-}" = "--packages" ]; then
  install_packages
  exit 0
fi

BUILD="${1:-build}"
if [ $# -gt 0 ]; then shift; fi
ROOT="$(cd "$E2E/../.." && pwd)"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

tests=()
for file in "$@"; do
  if [ -f "$file" ]; then
    tests+=("$(cd "$(dirname "$file")" && pwd)/$(basename "$file")")
  elif [ -f "$E2E/$file" ]; then
    tests+=("$E2E/$file")
  elif [ -f "$E2E/$file.test.mjs" ]; then
    tests+=("$E2E/$file.test.mjs")
  else
    echo "e2e: no test file $file (here or in $E2E)" >&2
    exit 2
  fi
done
shopt -s nullglob
if [ $# -eq 0 ]; then
  tests=("$E2E"/*.test.mjs)
fi
if [ ${#tests[@]} -eq 0 ]; then
  echo "e2e: no tests"
  exit 0
fi
# What the files drive is built first (every program, and the harness's
# own), when missing or out of date, while no make configures or builds the
# same folder.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  echo "e2e: $BUILD is no configured build folder (make build, or make programs, makes it)" >&2
  exit 2
fi
if ! built="$("$ROOT/scripts/build-lock.sh" "$BUILD" "${BUILD_LOCK_WAIT:-10800}" \
  cmake --build "$BUILD" --target programs leftover-guard sanitizer-report-heads mcp_e2e_server 2>&1)"; then
  printf '%s\n' "$built" >&2
  echo "e2e: building what the tests drive in $BUILD failed" >&2
  exit 2
fi
guard="$BUILD/tests/support/harness/leftover-guard"
install_packages
export KORVENDAL_BUILD="$BUILD" KORVENDAL_SOURCE_DIR="$ROOT"

reports="$BUILD/sanitizer-reports/e2e"
if [ -f "$BUILD/sanitizers.env" ]; then
  rm -rf "$reports"
  mkdir -p "$reports/elsewhere"
  set -a
  # shellcheck disable=SC1091
  . "$BUILD/sanitizers.env"
  set +a
  for key in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS; do
    export "$key=${!key:+${!key}:}log_path=$reports/elsewhere/report"
  done
fi

# Each file runs in a scratch folder of its own, removed after it: what a
# program that a test starts without a folder of its own writes (a stdio
# tool set's log, a parameter file) lands there, not in the source tree.
status=0
failed=()
for test in "${tests[@]}"; do
  name="$(basename "$test")"
  echo "e2e: $name"
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvendal-e2e-XXXXXX")"
  (cd "$scratch" && "$guard" "$name" node --test --test-concurrency=1 "$test") || { status=1; failed+=("$name"); }
  rm -rf "$scratch"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "e2e: ${#failed[@]} of ${#tests[@]} test files failed: ${failed[*]}" >&2
fi

if [ -f "$BUILD/sanitizers.env" ]; then
  found="$(find "$reports" -type f -name 'report.*' -size +0 | sort)"
  if [ -n "$found" ]; then
    echo "e2e: sanitizer reports (each failed its test, or came from elsewhere):" >&2
    echo "$found" >&2
    heads="$BUILD/tests/support/harness/sanitizer-report-heads"
    for file in $found; do
      case "$file" in
        "$reports/elsewhere/"*) cat "$file" >&2 ;;
        *) if [ -x "$heads" ]; then "$heads" "$ROOT" "$BUILD" "$file" >&2 || true; fi ;;
      esac
    done
    status=1
  fi
fi
exit "$status"
