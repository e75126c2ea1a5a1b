#!/usr/bin/env bash
# tests/e2e/run.sh before its files: it builds what they drive in the build
# folder (here a small project with the targets' names, whose leftover-guard
# only notes how it was run), then runs each file under that guard; a folder
# that no configure made is refused in words.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd -P)"
RUN="$ROOT/tests/e2e/run.sh"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

mkdir -p "$TMP/project"
cat >"$TMP/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(e2e_probe NONE)
set(guard ${CMAKE_BINARY_DIR}/tests/support/harness/leftover-guard)
add_custom_command(OUTPUT ${guard}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tests/support/harness
  COMMAND cp ${CMAKE_SOURCE_DIR}/guard.sh ${guard})
add_custom_target(leftover-guard DEPENDS ${guard})
foreach(target programs sanitizer-report-heads mcp_e2e_server)
  add_custom_target(${target} COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/${target}.built)
endforeach()
CMAKE
printf '#!/bin/sh\necho "$*" >"$KORVENDAL_BUILD/guard.ran"\n' >"$TMP/project/guard.sh"
chmod +x "$TMP/project/guard.sh"
: >"$TMP/probe.test.mjs"

build="$TMP/build"
cmake -S "$TMP/project" -B "$build" -G Ninja >/dev/null 2>&1 || fail "the probe project does not configure"
output="$("$RUN" "$build" "$TMP/probe.test.mjs" 2>&1)"
status=$?
[ "$status" = 0 ] || fail "a configured folder without its programs (status $status): $output"
for target in programs sanitizer-report-heads mcp_e2e_server; do
  [ -e "$build/$target.built" ] || fail "$target was not built"
done
[ "$(cat "$build/guard.ran" 2>/dev/null)" = "probe.test.mjs node --test --test-concurrency=1 $TMP/probe.test.mjs" ] ||
  fail "the file did not run under the built guard: $(cat "$build/guard.ran" 2>/dev/null)"

mkdir -p "$TMP/fresh"
output="$("$RUN" "$TMP/fresh" "$TMP/probe.test.mjs" 2>&1)"
status=$?
[ "$status" = 2 ] && [ "$output" = "e2e: $TMP/fresh is no configured build folder (make build, or make programs, makes it)" ] ||
  fail "a folder that no configure made (status $status): $output"

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
