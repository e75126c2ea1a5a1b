#!/usr/bin/env bash
# scripts/install-deps.sh beside another program that holds the package
# system's locks, with stand-ins for dpkg-query, dpkg, dpkg-deb, apt-get and
# sudo first on the PATH (nothing is installed): each step waits for the
# lock and goes on; a lock held past the wait fails in words; any other
# error fails at once.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd -P)"
SCRIPT="$ROOT/scripts/install-deps.sh"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Every package is there but `file` and the stand-in for python3-pythran.
# apt-get and dpkg log their arguments and answer as $TMP/<name>.script
# says, one line per call ("lock", "error" or "ok"; the last line holds).
mkdir -p "$TMP/bin"
cat >"$TMP/bin/dpkg-query" <<'SH'
#!/bin/sh
for p; do :; done
case "$p" in
  file | python3-pythran | korvendal-pythran-stub) echo "unknown ok not-installed" ;;
  *) echo "install ok installed" ;;
esac
SH
cat >"$TMP/bin/dpkg-deb" <<'SH'
#!/bin/sh
for p; do :; done
: >"$p"
SH
for tool in apt-get dpkg; do
  cat >"$TMP/bin/$tool" <<SH
#!/bin/sh
echo "\$*" >>"$TMP/$tool.log"
n=\$(wc -l <"$TMP/$tool.log")
answer=\$(sed -n "\${n}p" "$TMP/$tool.script")
[ -n "\$answer" ] || answer=\$(tail -n 1 "$TMP/$tool.script")
case "\$answer" in
  lock)
    if [ $tool = dpkg ]; then
      echo "dpkg: error: dpkg frontend lock was locked by another process with pid 4242" >&2
    else
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
      echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
    fi
    exit 100 ;;
  error) echo "E: Unable to locate package file" >&2; exit 100 ;;
esac
SH
done
printf '#!/bin/sh\nexec "$@"\n' >"$TMP/bin/sudo"
chmod +x "$TMP/bin/"*

# run WAIT APT_ANSWERS DPKG_ANSWERS: the script's status, its error stream
# in $TMP/err.
run() {
  rm -f "$TMP/apt-get.log" "$TMP/dpkg.log"
  printf '%s\n' $2 >"$TMP/apt-get.script"
  printf '%s\n' $3 >"$TMP/dpkg.script"
  PATH="$TMP/bin:$PATH" KORVENDAL_PACKAGE_LOCK_WAIT="$1" bash "$SCRIPT" 2>"$TMP/err"
}
waiting="install-deps: another program holds the package system's lock; waiting for it (up to 60 s)"

# dpkg's lock once (the stand-in for python3-pythran), then the lists'
# twice: each step waits, saying so once, and goes on.
run 60 "lock lock ok" "lock ok"
status=$?
[ "$status" = 0 ] || fail "locked for a while: status $status"
want="$waiting
Installing: file
$waiting"
[ "$(cat "$TMP/err")" = "$want" ] || fail "locked for a while: the error stream was:
$(cat "$TMP/err")"
want="-o DPkg::Lock::Timeout=60 update -qq
-o DPkg::Lock::Timeout=60 update -qq
-o DPkg::Lock::Timeout=60 update -qq
-o DPkg::Lock::Timeout=60 install -y -qq --no-install-recommends file"
[ "$(cat "$TMP/apt-get.log")" = "$want" ] || fail "locked for a while: apt-get was run as:
$(cat "$TMP/apt-get.log")"
[ "$(wc -l <"$TMP/dpkg.log")" = 2 ] || fail "locked for a while: dpkg was run $(wc -l <"$TMP/dpkg.log") times"

# A lock that stays past the wait: the run stops there, in words.
run 1 "lock" "ok"
status=$?
[ "$status" = 1 ] || fail "locked for good: status $status"
[ "$(tail -n 1 "$TMP/err")" = "install-deps: another program still holds the package system's lock after 1 s; run this again once it is done (KORVENDAL_PACKAGE_LOCK_WAIT sets the wait)" ] ||
  fail "locked for good: the error stream was:
$(cat "$TMP/err")"
grep -q "Unable to lock directory /var/lib/apt/lists/" "$TMP/err" || fail "locked for good: apt-get's own words are not shown"
! grep -q " install " "$TMP/apt-get.log" || fail "locked for good: install ran all the same"

# Any other failure ends the run at once, with apt-get's words.
run 60 "error" "ok"
status=$?
[ "$status" = 1 ] || fail "an error: status $status"
[ "$(cat "$TMP/err")" = "Installing: file
E: Unable to locate package file" ] || fail "an error: the error stream was:
$(cat "$TMP/err")"
[ "$(wc -l <"$TMP/apt-get.log")" = 1 ] || fail "an error: apt-get ran $(wc -l <"$TMP/apt-get.log") times"

run 1m "ok" "ok"
status=$?
[ "$status" = 2 ] && [ "$(cat "$TMP/err")" = "install-deps: KORVENDAL_PACKAGE_LOCK_WAIT must be a whole number of seconds, not '1m'" ] ||
  fail "a wait that is no number (status $status): $(cat "$TMP/err")"

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
