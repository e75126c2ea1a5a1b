#!/usr/bin/env bash
# Runs a command, `make test` by default, as a user meets it who keeps
# `make run` serving: in a private network namespace in which the build's
# stand-in measurement server and MCP service listen on the default
# addresses (127.0.0.1:2088 and 0.0.0.0:8008, started by scripts/run.sh as
# `make run` starts them), and with settings of the user's own in the
# environment (RAZUD_* naming that stand-in, VEDEZ_*, YAML_MCP_PATH,
# KORVENDAL_MCP_*) and in a HOME whose .vedez.ini names options: values that
# work, unlike the defaults. The command passes only if no test reads the
# default ports, the user's settings or files: each sets what it reads.
# Afterwards the stand-in and the service must still serve, the stand-in's
# state must be as it was (no test measured or wrote on it), and the source
# tree must hold nothing new (a test writes into the build or a temporary
# folder of its own, never beside the sources).
#
#   scripts/test-beside-service.sh BUILD [COMMAND [ARGUMENT...]]
#
# Runs as root, or as a user where the system allows user namespaces; needs
# `unshare` and `ip`. The namespace has no network but its own loopback, so
# the build and the end-to-end tests' packages must be ready before (`make
# build`, `tests/e2e/run.sh --packages`). The status is the command's, or 1
# when the check around it failed; 2 when the namespace cannot be made.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

if [ "${1:-}" != "--inside" ]; then
  if [ $# -lt 1 ]; then
    echo "usage: scripts/test-beside-service.sh BUILD [COMMAND [ARGUMENT...]]" >&2
    exit 2
  fi
  for tool in unshare ip; do
    command -v "$tool" >/dev/null 2>&1 || { echo "test-beside-service: '$tool' is not installed" >&2; exit 2; }
  done
  if [ "$(id -u)" -eq 0 ]; then
    namespace=(unshare --net)
  else
    namespace=(unshare --map-root-user --net)
  fi
  if ! "${namespace[@]}" true 2>/dev/null; then
    echo "test-beside-service: cannot make a network namespace (${namespace[*]}): run as root" >&2
    exit 2
  fi
  exec "${namespace[@]}" -- "$0" --inside "$@"
fi
shift
BUILD="$1"
shift
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
if [ $# -eq 0 ]; then
  set -- make test
fi
ip link set lo up

scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvendal-beside-XXXXXX")"
service_pid=""
finish() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP
fail() {
  echo "test-beside-service: $*" >&2
  echo "--- the service's output:" >&2
  cat "$scratch/service.log" >&2 || true
  exit 1
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# What a test may leave in the source tree is nothing: the paths git does
# not track, the build folder and the tests' installed packages aside.
outside_build() {
  if ! git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then return 0; fi
  local build_rel="${BUILD#"$ROOT"/}"
  git -C "$ROOT" status --porcelain --ignored --untracked-files=all |
    awk -v build="$build_rel/" '{ path = substr($0, 4) }
      index(path, build) != 1 && index(path, "tests/e2e/node_modules/") != 1 { print }'
}
before_run="$(outside_build)"

# The service as `make run` starts it (in a sanitizer build with its
# options), its state and working folder kept in the scratch folder.
(
  if [ -f "$BUILD/sanitizers.env" ]; then
    set -a
    # shellcheck disable=SC1091
    . "$BUILD/sanitizers.env"
    set +a
  fi
  unset RAZUD_HOST RAZUD_PORT
  export KORVENDAL_STATE="$scratch/state/razud-state.json" KORVENDAL_WORK_DIR="$scratch/work" \
    KORVENDAL_MCP_TOKEN_FILE="$scratch/mcp-token"
  exec "$ROOT/scripts/run.sh" "$BUILD"
) >"$scratch/service.log" 2>&1 &
service_pid=$!
# (A sanitizer build's service may take minutes to load its tool set.)
deadline=$((SECONDS + 600))
until listening 2088 && listening 8008; do
  kill -0 "$service_pid" 2>/dev/null || fail "the service ended before it listened on 2088 and 8008"
  [ "$SECONDS" -lt "$deadline" ] || fail "nothing listens on both 2088 and 8008 after ten minutes"
  sleep 0.2
done
echo "test-beside-service: a stand-in on 127.0.0.1:2088 and a service on 0.0.0.0:8008 serve; running: $*" >&2

# What the stand-in keeps: a test that wrote to it would change it.
kept() { find "$scratch/state" -type f -exec md5sum {} + | sort; }
kept_before="$(kept)"

# A user's shell beside `make run`, with settings of their own: they work
# (a test that fails on any setting would hide one that expects to find no
# server), but a test that read them would see what it does not expect.
home="$scratch/home"
mkdir -p "$home"
printf '[common]\nmax_sweep_points = 999998\nmax_pulses = 419429\n' >"$home/.vedez.ini"
printf 'server:\n  instructions: The tool descriptions of the user.\ntools:\n  rabi:\n    description: The rabi of the user.\n' \
  >"$scratch/tools.yaml"
status=0
env HOME="$home" RAZUD_HOST=127.0.0.1 RAZUD_PORT=2088 \
  VEDEZ_CONFIG_PATH="$home/.vedez.ini" VEDEZ_API=utils.config_api VEDEZ_MAX_SWEEP_POINTS=999999 \
  YAML_MCP_PATH="$scratch/tools.yaml" KORVENDAL_MCP_TOKEN=the-token-of-the-users-service \
  KORVENDAL_MCP_MAX_BODY=4194304 KORVENDAL_WORKFLOW_MAX_BYTES=8388608 \
  "$@" || status=$?
echo "test-beside-service: $* ended with status $status" >&2

listening 2088 && listening 8008 || fail "the stand-in or the service no longer listens after: $*"
if [ "$(kept)" != "$kept_before" ]; then
  echo "test-beside-service: the stand-in's state changed: a test measured or wrote on the user's stand-in" >&2
  [ "$status" -ne 0 ] || status=1
fi
left="$(diff <(printf '%s\n' "$before_run") <(outside_build) | sed -n 's/^> //p' || true)"
if [ -n "$left" ]; then
  echo "test-beside-service: the run left in the source tree:" >&2
  echo "$left" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
