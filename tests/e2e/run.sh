#!/usr/bin/env bash
# End-to-end tests: the real executables driven by real clients.
set -euo pipefail
BUILD="${1:-build}"
cd "$(dirname "$0")"
echo "e2e: nothing to run yet"
