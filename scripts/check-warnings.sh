#!/usr/bin/env bash
# Reads the output of a build and fails when it holds a compiler warning of
# the project's own code:
#   - a warning whose place is a file of the source tree (tests, benchmarks
#     and what the build generates included), or
#   - a warning that the compiler found in a library's header while
#     inlining it into a function of the source tree (GCC's "inlined from
#     ... at src/...": the call is ours, so is the warning).
# A warning in a library's header that only an include of ours reaches
# ("In file included from src/...") is the library's and does not count.
# Each warning counted is printed with the place of ours it comes from.
#
#   scripts/check-warnings.sh LOG [BUILD_DIR]
#
# The compiler's relative paths are read from BUILD_DIR (default: build),
# where the build runs it. Continuous integration runs it on the output of
# a build from scratch (.ci/run), so that every file's warnings are in it;
# a build of only what changed shows the warnings of those files alone
# (ccache gives a cached file's warnings again).
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 LOG [BUILD_DIR]" >&2
  exit 2
fi
LOG="$1"
ROOT="$(cd "$(dirname "$0")/.." && pwd -P)"
BUILD="${2:-$ROOT/build}"
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
if [ ! -r "$LOG" ]; then
  echo "$0: cannot read the build log '$LOG'" >&2
  exit 2
fi

awk -v root="$ROOT" -v build="$BUILD" '
  # The absolute form of a path, relative ones read from the build folder.
  function absolute(p,    parts, n, i, out, k, stack) {
    if (p !~ /^\//) p = build "/" p
    n = split(p, parts, "/")
    k = 0
    for (i = 1; i <= n; i++) {
      if (parts[i] == "" || parts[i] == ".") continue
      if (parts[i] == "..") { if (k > 0) k--; continue }
      stack[++k] = parts[i]
    }
    out = ""
    for (i = 1; i <= k; i++) out = out "/" stack[i]
    return out == "" ? "/" : out
  }
  function ours(p,    a) {
    a = absolute(p)
    return a == root || index(a, root "/") == 1
  }
  # The file of a "FILE:LINE[:COLUMN]" place.
  function file_of(place) {
    sub(/:[0-9]+(:[0-9]+)?$/, "", place)
    return place
  }
  BEGIN { inlined = ""; count = 0 }
  # A command of the build begins: nothing before it is the context of
  # what follows.
  /^\[[0-9]+\/[0-9]+\] / { inlined = ""; next }
  # GCC: "    inlined from ‘f’ at FILE:LINE:COLUMN," (or ":" on the last).
  / inlined from .* at [^ ]+:[0-9]+:[0-9]+[,:]$/ {
    place = $NF
    sub(/[,:]$/, "", place)
    if (inlined == "" && ours(file_of(place))) inlined = place
    next
  }
  # A diagnostic: "FILE:LINE[:COLUMN]: warning: ...".
  match($0, /^[^ :][^:]*:[0-9]+(:[0-9]+)?: (fatal )?(warning|error|note): /) {
    head = substr($0, 1, RLENGTH)
    place = head
    sub(/: (fatal )?(warning|error|note): $/, "", place)
    if (head ~ /: warning: $/) {
      if (ours(file_of(place))) {
        print $0
        count++
      } else if (inlined != "") {
        print $0
        print "    (inlined from the project'"'"'s code at " inlined ")"
        count++
      }
    }
    inlined = ""
    next
  }
  END {
    if (count > 0) {
      printf "%d compiler warning%s in the project'"'"'s own code (see above)\n", count, count == 1 ? "" : "s"
      exit 1
    }
  }
' "$LOG"
