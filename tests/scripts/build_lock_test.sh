#!/usr/bin/env bash
# scripts/build-lock.sh: two configures of one fresh build folder at once
# both succeed, one after the other; two locked commands never overlap; a
# lock held past the wait fails in words and runs nothing; a wait that is
# no number is refused.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd -P)"
LOCKED="$ROOT/scripts/build-lock.sh"
TMP="$(mktemp -d)"
holder=""
# A holder is flock and the command it runs, which holds the lock too: both go.
release() {
  pkill -P "$holder" 2>/dev/null
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  holder=""
}
trap '[ -z "$holder" ] || release; rm -rf "$TMP"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# A project whose configure detects a C compiler, as the tree's does.
mkdir -p "$TMP/project"
cat >"$TMP/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(lock_probe C)
add_executable(probe probe.c)
CMAKE
echo 'int main(void) { return 0; }' >"$TMP/project/probe.c"

# Two at once, four times over (unlocked, a pair fails one time in four
# or so).
for round in 1 2 3 4; do
  build="$TMP/build-$round"
  for who in a b; do
    "$LOCKED" "$build" 600 sh -c "cmake -S '$TMP/project' -B '$build' -G Ninja >/dev/null && cmake --build '$build'" \
      >"$TMP/$round-$who.out" 2>&1 &
    eval "pid_$who=\$!"
  done
  for who in a b; do
    eval "pid=\$pid_$who"
    if ! wait "$pid"; then
      fail "round $round: configure and build $who of a fresh folder beside another failed:"
      sed 's/^/    /' "$TMP/$round-$who.out"
    fi
  done
  [ -x "$build/probe" ] || fail "round $round: no program built"
done

# Two locked commands never overlap: the first holds on until the second
# has tried the lock (and says that it waits) or has begun its command, and
# each notes whether the other's command ran meanwhile.
build="$TMP/pair"
"$LOCKED" "$build" 600 sh -c "
  touch '$TMP/first-began'
  for _ in \$(seq 600); do
    grep -q 'waiting for it' '$TMP/second.err' 2>/dev/null && break
    [ ! -e '$TMP/second-began' ] || break
    sleep 0.1
  done
  [ ! -e '$TMP/second-began' ] || echo 'the second began while the first ran' >>'$TMP/overlap'
  touch '$TMP/first-ended'" &
first=$!
for _ in $(seq 600); do
  [ ! -e "$TMP/first-began" ] || break
  sleep 0.1
done
"$LOCKED" "$build" 600 sh -c "
  touch '$TMP/second-began'
  [ -e '$TMP/first-ended' ] || echo 'the first had not ended when the second began' >>'$TMP/overlap'" \
  2>"$TMP/second.err"
wait "$first"
[ ! -e "$TMP/overlap" ] || fail "two locked commands overlapped: $(cat "$TMP/overlap")"
grep -q 'waiting for it' "$TMP/second.err" || fail "the second did not wait for the lock: $(cat "$TMP/second.err")"

# A lock held longer than the wait: nothing runs, the words say why.
build="$TMP/held"
mkdir -p "$build"
flock "$build/.build.lock" sleep 60 &
holder=$!
for _ in $(seq 600); do
  flock -n "$build/.build.lock" true 2>/dev/null || break
  sleep 0.1
done
output="$("$LOCKED" "$build" 1 touch "$TMP/ran" 2>&1)"
status=$?
want="build-lock: another make is configuring or building $build; waiting for it (up to 1 s)
build-lock: $build is still being configured or built by another make after 1 s (its lock $build/.build.lock is held); run this again once that one is done"
[ "$status" = 1 ] || fail "a held lock: status $status (expected 1)"
[ "$output" = "$want" ] || fail "a held lock: the words were:
$output
expected:
$want"
[ ! -e "$TMP/ran" ] || fail "a held lock: the command ran all the same"

# Once the holder lets go, the waiting command runs, after it.
release
(flock "$build/.build.lock" sh -c "touch '$TMP/holding'; sleep 2; echo first >>'$TMP/order'") &
holder=$!
for _ in $(seq 600); do
  [ ! -e "$TMP/holding" ] || break
  sleep 0.1
done
"$LOCKED" "$build" 600 sh -c "echo second >>'$TMP/order'; exit 7" 2>/dev/null
status=$?
wait "$holder"
holder=""
[ "$status" = 7 ] || fail "the command's status is not the script's: $status"
[ "$(cat "$TMP/order" 2>/dev/null)" = "first
second" ] || fail "the command did not wait for the holder: $(cat "$TMP/order" 2>/dev/null)"

output="$("$LOCKED" "$build" 1m true 2>&1)"
status=$?
[ "$status" = 2 ] && [ "$output" = "build-lock: the wait must be a whole number of seconds, not '1m'" ] ||
  fail "a wait that is no number (status $status): $output"

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
