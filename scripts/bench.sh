#!/usr/bin/env bash
# Runs every benchmark program built under the build directory.
set -euo pipefail
BUILD="${1:-build}"
cd "$(dirname "$0")/.."
status=0
for b in $(find "$BUILD/bench" -maxdepth 3 -type f -executable -name 'bench_*' | sort); do
  echo "=== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true || status=1
done
exit $status
