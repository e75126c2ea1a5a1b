#!/usr/bin/env bash
# Starts the service: the stand-in measurement server with the demo chip in
# the background (unless one already answers on its port), then the MCP
# service in the foreground. The stand-in started here is stopped when the
# service ends. SIGTERM or SIGINT (Ctrl-C) stops both: the service first,
# on the same signal, then the stand-in, each within 30 s; so does SIGHUP,
# or a hang-up of the terminal (the service on SIGTERM), unless the user
# detached it from the terminal (`disown`, `nohup`, `setsid`); the service
# hears the first of these alone, however many come while it stops; the
# script then ends with the service's status, or the stand-in's when only
# that one did not end normally: 0 when both did.
#
#   scripts/run.sh [BUILD_DIR] [korvendal mcp arguments...]
#
# Settings (environment): RAZUD_HOST / RAZUD_PORT (default 127.0.0.1:2088),
# KORVENDAL_CHIP (default data/demo-chip.json), KORVENDAL_STATE (the
# stand-in's tree and records, which survive restarts; default one state per
# chip file, since a state keeps the tree of the chip it began with:
# var/razud-state.json for the demo chip, var/razud-state-NAME.json for a
# chip file NAME.json), KORVENDAL_STANDIN_ARGS (further arguments of the
# stand-in it starts, split at blanks, e.g. "--seed 7"),
# KORVENDAL_MCP_TOKEN (the access token of a service bound to a non-loopback
# address; generated and printed when unset), KORVENDAL_WORK_DIR (default
# BUILD_DIR/work: the service's working directory, where workflow runs write
# their template instances, run/, and logs, logs/; nothing the service
# writes lands in the source tree).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-build}"
shift || true
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac

HOST="${RAZUD_HOST:-127.0.0.1}"
PORT="${RAZUD_PORT:-2088}"
CHIP="${KORVENDAL_CHIP:-$ROOT/data/demo-chip.json}"
CHIP_NAME="$(basename "$CHIP" .json)"
if [ "$CHIP_NAME" = demo-chip ]; then
  STATE="${KORVENDAL_STATE:-$ROOT/var/razud-state.json}"
else
  STATE="${KORVENDAL_STATE:-$ROOT/var/razud-state-$CHIP_NAME.json}"
fi
read -r -a STANDIN_ARGS <<<"${KORVENDAL_STANDIN_ARGS:-}"

port_open() { (exec 3<>"/dev/tcp/$HOST/$PORT") 2>/dev/null; }

# How long the check of a server already on the port waits for its answer.
PROBE_WAIT=5
# Whether a measurement server answers on the port: a request sent there is
# answered with a line of the server's protocol within PROBE_WAIT seconds.
# Status 0: it answers; 1: nothing listens; 2: no link within the time; 3:
# something takes the link but sends no answer in time; 4: something
# answers, or ends the link, but not as a measurement server does.
probe_server() {
  local status=0 linked
  linked="$(timeout "$PROBE_WAIT" bash -c '
    exec 3<>"/dev/tcp/$1/$2" || exit 1
    echo linked
    printf "%s\n" "{\"id\":1,\"method\":\"login\",\"args\":[],\"kwargs\":{}}" >&3 || exit 4
    IFS= read -r line <&3 || exit 4
    case "$line" in "{\"id\":1,"* | "{\"id\":null,\"error\":"*) exit 0 ;; *) exit 4 ;; esac
  ' probe "$HOST" "$PORT" 2>/dev/null)" || status=$?
  case "$status" in
    0 | 1) ;;
    124) if [ "$linked" = linked ]; then status=3; else status=2; fi ;;
    *) status=4 ;;
  esac
  return "$status"
}

STANDIN_PID=""
SERVICE_PID=""
# How long each of the two may take to end once asked (seconds); past it,
# it is killed.
STOP_WAIT=30
# Sends signal $2 to process $1 (started here) and waits for it to end, at
# most STOP_WAIT seconds before SIGKILL; returns its status.
stop_within() {
  local pid="$1" ended=0 left=$((STOP_WAIT * 10))
  kill "-$2" "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && [ "$left" -gt 0 ]; do
    sleep 0.1
    left=$((left - 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "process $pid did not end within $STOP_WAIT s of SIG$2: killed" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || ended=$?
  return "$ended"
}
# Stops what is still running of what this script started, the service with
# signal $1 (default TERM) and then the stand-in with SIGTERM; returns the
# first status that is not 0.
stop_started() {
  local status=0 ended=0
  if [ -n "$SERVICE_PID" ]; then
    stop_within "$SERVICE_PID" "${1:-TERM}" || ended=$?
    status=$ended
  fi
  if [ -n "$STANDIN_PID" ]; then
    ended=0
    stop_within "$STANDIN_PID" TERM || ended=$?
    [ "$status" -ne 0 ] || status=$ended
  fi
  SERVICE_PID=""
  STANDIN_PID=""
  return "$status"
}
# Both run in sessions of their own, so that a terminal's Ctrl-C reaches this
# script alone: the service hears it from here, once, and the stand-in is
# stopped only once the service has ended, so that the service's cancel of
# a running call still reaches the task on the stand-in.
WATCH_PID=""
trap 'stop_started || true; [ -z "$WATCH_PID" ] || kill "$WATCH_PID" 2>/dev/null || true' EXIT
# The first SIGINT, SIGTERM or hang-up stops both, and every one that comes
# while they stop is ignored, so that the service hears one signal: a
# hang-up comes twice, from the shell that passes it on to its jobs and from
# the system once that shell has ended; a terminal may be closed after its
# Ctrl-C; `timeout` sends its SIGTERM to make and to make's group, and make
# passes it on.
stop_on() {
  trap "" INT TERM HUP
  local stopped=0
  stop_started "$1" || stopped=$?
  exit "$stopped"
}
trap 'stop_on INT' INT
trap 'stop_on TERM' TERM
trap 'stop_on TERM' HUP
# A hang-up of the terminal reaches only its session leader: when that is
# make (`ssh -t host 'cd kv && make run'`), make waits for this script, and
# nothing else hears of it. The session loses its terminal then: once it
# has, this script takes the hang-up as its own and stops both. It watches
# only from its session leader's process group (make's, or a shell's
# without job control). A shell with job control runs it as a job, in a
# group of its own, and passes a hang-up on to its jobs itself, but not to
# one the user detached (`disown`): that one goes on, as does one under
# `nohup` (SIGHUP ignored, as it stays here: no trap takes it) and one
# under `setsid` (no terminal).
own_stat=""
{ read -r own_stat </proc/$$/stat; } 2>/dev/null || true
read -r _ _ own_group own_session _ <<<"${own_stat##*) }"
if [ "$own_group" = "$own_session" ] && { : </dev/tty; } 2>/dev/null; then
  (
    # A Ctrl-\ (SIGQUIT, which bash, and so this script, ignores) would end
    # the watch's sleep, and with it the watch.
    trap "" QUIT
    while sleep 0.5 && kill -0 "$$" 2>/dev/null; do
      { : </dev/tty; } 2>/dev/null || { kill -HUP "$$"; exit; }
    done
  ) &
  WATCH_PID=$!
fi

probed=0
probe_server || probed=$?
case "$probed" in
  2) echo "Nothing took a link to $HOST:$PORT within $PROBE_WAIT s: check RAZUD_HOST and RAZUD_PORT." >&2 ;;
  3) echo "Something on $HOST:$PORT takes links but sent no answer to a measurement server's request within" \
       "$PROBE_WAIT s (a stand-in that is stopped, e.g. suspended with Ctrl-Z?): resume or end it, or choose" \
       "another port with RAZUD_PORT." >&2 ;;
  4) echo "Something on $HOST:$PORT takes links but does not answer as a measurement server does: end it, or" \
       "choose another port with RAZUD_PORT." >&2 ;;
esac
[ "$probed" -lt 2 ] || exit 1
if [ "$probed" -eq 0 ]; then
  echo "Measurement server already answers on $HOST:$PORT; using it." >&2
  if [ "${#STANDIN_ARGS[@]}" -gt 0 ]; then
    echo "KORVENDAL_STANDIN_ARGS (${KORVENDAL_STANDIN_ARGS}) not used: no stand-in was started." >&2
  fi
else
  mkdir -p "$(dirname "$STATE")"
  setsid "$BUILD/bin/razud-standin" --host "$HOST" --port "$PORT" --chip "$CHIP" --state "$STATE" \
    ${STANDIN_ARGS[@]+"${STANDIN_ARGS[@]}"} &
  STANDIN_PID=$!
  for _ in $(seq 1 100); do
    port_open && break
    if ! kill -0 "$STANDIN_PID" 2>/dev/null; then
      echo "razud-standin failed to start" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "Started razud-standin on $HOST:$PORT (chip $CHIP, state $STATE)." >&2
fi

export RAZUD_HOST="$HOST" RAZUD_PORT="$PORT"
# The service runs in a working directory of its own inside the build (made
# absolute here, as is a tool module given as a relative file).
WORK="${KORVENDAL_WORK_DIR:-$BUILD/work}"
case "$WORK" in /*) ;; *) WORK="$PWD/$WORK" ;; esac
mkdir -p "$WORK"
args=()
for arg in "$@"; do
  case "$arg" in
    /*) ;;
    *.py) [ -e "$arg" ] && arg="$PWD/$arg" ;;
  esac
  args+=("$arg")
done
set -- "${args[@]+"${args[@]}"}"
# The workflow backend runs `vedez` from the build, and its runs read and store
# parameters in the measurement server's tree.
export PATH="$BUILD/bin:$PATH" VEDEZ_API="${VEDEZ_API:-utils.config_api}"

# Bound to a non-loopback address (the default 0.0.0.0), the service answers
# only requests that carry its access token.
MCP_HOST="0.0.0.0"
prev=""
for arg in "$@"; do
  [ "$prev" = "--host" ] && MCP_HOST="$arg"
  case "$arg" in --host=*) MCP_HOST="${arg#--host=}" ;; esac
  prev="$arg"
done
case "$MCP_HOST" in
  127.*|localhost|::1|"[::1]") ;;
  *)
    if [ -n "${KORVENDAL_MCP_TOKEN:-}" ]; then
      echo "MCP clients must send the header 'Authorization: Bearer \$KORVENDAL_MCP_TOKEN'." >&2
    else
      echo "MCP clients must send the header 'Authorization: Bearer <token>' with the token printed below" >&2
      echo "(set KORVENDAL_MCP_TOKEN to choose it; --host 127.0.0.1 needs none)." >&2
    fi
    ;;
esac
# In the background so that a signal to this script reaches the trap, which
# passes it on to the service and then stops the stand-in.
echo "Working directory of the service: $WORK (workflow instances in run/, their logs in logs/)." >&2
(cd "$WORK" && exec setsid "$BUILD/bin/korvendal" mcp "$@") &
SERVICE_PID=$!
status=0
wait "$SERVICE_PID" || status=$?
SERVICE_PID=""
standin=0
stop_started || standin=$?
[ "$status" -ne 0 ] || status=$standin
exit "$status"
