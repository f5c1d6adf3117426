#!/usr/bin/env bash
# Sets up the machine (idempotent), builds incrementally and runs the main job: the local demo
# (python/tarvo_core/examples/demo/train.py, a local run of the runtime with a scripted controller
# as its policy) against a private redis-server on a free loopback port. Arguments go to the demo:
# --episodes N (default 20), --seed S, --port P, --dry-run, --verbose; --help lists them.
# The benchmark table is scripts/bench.sh.
#
# TARVO_DEMO_PYTHON=<interpreter> runs the demo installed with that interpreter's package instead
# of this tree's (scripts/wheel.sh checks the wheel so): no set-up, no build.

# Stop signals (a terminal's Ctrl-C, which reaches this script's process group alone, `kill`, or
# sent to the group) are the demo's, from the first line of this script to its last: each is
# handed to the demo once, as soon as the demo can take it (its own handlers in place); one that
# comes earlier waits here until then. The demo finishes its step and reports, and this script
# waits for it, cleans up and exits with its code.
demo_pid=""
demo_ready=0
pending=()
stop_signal() {
  if [ "$demo_ready" = 1 ]; then
    kill -s "$1" "$demo_pid" 2>/dev/null || true
  else
    pending+=("$1")
  fi
}
for sig in INT TERM HUP; do
  trap "stop_signal $sig" "$sig"
done
set -euo pipefail
case $0 in */*) cd "${0%/*}/.." ;; *) cd .. ;; esac
root=$PWD
# The script's messages, its helpers' and the demo's stderr go to the caller's stderr through fd 3;
# the shell's own stderr goes nowhere, so that its report of a child killed from outside
# ("line N: PID Killed ...") or by a stop signal ("Terminated") does not reach the terminal.
exec 3>&2 2>/dev/null

# The script's helpers run with the stop signals ignored: a stop signal to the group is the demo's,
# and would end a helper with a traceback or fail the script. A helper that one ended anyway (it
# came in the instant before the helper could ignore it) is run again. The helper's stderr is the
# caller's, but the shell's own goes nowhere meanwhile: the shell reports there a helper that a
# signal ended ("Terminated").
quiet() {
  local rc
  while :; do
    { (trap '' INT TERM HUP; exec "$@" 2>&4 4>&-); } 4>&2 2>/dev/null && return 0 || rc=$?
    case $rc in 129 | 130 | 143) ;; *) return "$rc" ;; esac
  done
}
# The script never uses `wait`: once a trap has run, bash's `wait` can lose the status of the
# child it waits for (it fails with -1, or with the signal's status), or, under `set -e`, end the
# script despite a `|| true`. Nor does it expand `$(...)` or `<(...)`: a trap that runs while
# bash reads one fails to parse and ends the script. Children run in the foreground or in a
# pipeline, whose statuses bash takes itself, and a stop signal's trap runs when that child is
# done or while the script reads from a pipe.
shopt -s lastpipe
# gone PID: waits until the child PID has exited: no process has that pid, or a zombie has (its
# status is bash's to take, when SIGCHLD comes; `kill -0` would succeed on it until then).
gone() {
  local stat
  while read -r stat 2>/dev/null <"/proc/$1/stat"; do
    stat=${stat##*) }
    [ "${stat%% *}" != Z ] || return 0
    quiet sleep 0.01 || true
  done
}
# capture NAME COMMAND...: NAME=$(COMMAND...), the command run as quiet runs it. Not through a
# command substitution: a Ctrl-C that comes while bash waits for a substitution's process (its
# output closed, the process not yet gone) is dropped when that process then exits normally, as
# one that ignores the signal does: bash takes the signal for handled there. The output is read
# here, through a pipe, where a signal that comes meanwhile runs its trap. The shell's own stderr
# goes nowhere meanwhile, as in quiet.
capture() {
  local - out part rc
  set +e
  while :; do
    out=""
    { (trap '' INT TERM HUP; exec "${@:2}" 2>&4 4>&-) | while :; do
        IFS= read -r -d '' part && rc=0 || rc=$?
        out+=$part
        [ "$rc" = 0 ] || [ "$rc" -gt 128 ] || break
      done
      rc=${PIPESTATUS[0]}
    } 4>&2 2>/dev/null
    case $rc in
      0)
        while [[ $out == *$'\n' ]]; do out=${out%$'\n'}; done
        printf -v "$1" '%s' "$out"
        return 0 ;;
      129 | 130 | 143) ;;
      *) return "$rc" ;;
    esac
  done
}

if [ -n "${TARVO_DEMO_PYTHON:-}" ]; then
  py="$TARVO_DEMO_PYTHON"
  capture demo "$py" -c 'import pathlib, tarvo_core; print(pathlib.Path(tarvo_core.__file__).parent / "examples/demo/train.py")' 2>&3
else
  # Their progress goes to stderr: stdout carries the demo's episode lines and summary alone.
  bash scripts/setup.sh >&3 2>&3
  bash scripts/build.sh >&3 2>&3
  py="$root/.venv/bin/python"
  demo="$root/python/tarvo_core/examples/demo/train.py"
  export PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}"
fi

# Runs a command in this subshell's place so that it ends when this script ends, however the
# script ends (SIGKILL included): setpriv asks the kernel for SIGKILL to it at the script's death,
# and the command starts only if its parent is still this script, so a death before that request
# is covered too. Without setpriv it runs untied.
tie_check='[ "$PPID" = "$1" ] || exit 1; shift; exec "$@"'
tied() {
  if command -v setpriv >/dev/null; then
    exec setpriv --pdeathsig KILL -- bash -c "$tie_check" tied "$$" "$@"
  fi
  exec "$@"
}

# start_time PID NAME: NAME= the start time of the process (clock ticks after boot, field 22 of
# its stat), or empty when it is gone. With its pid, it names a process for as long as the
# machine runs.
start_time() {
  local stat fields
  printf -v "$2" '%s' ""
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
  read -ra fields <<<"${stat##*) }"
  printf -v "$2" '%s' "${fields[19]}"
}

# The Redis folder is named after this run (pid namespace, pid, start time), so that a later run
# can tell a folder whose run is gone: a run killed outright (SIGKILL) cannot remove its own, and
# the next run does. Only folders of that naming, of this user, from this pid namespace are
# touched.
capture ns readlink /proc/self/ns/pid
ns=${ns//[^0-9]/}
tmp=${TMPDIR:-/tmp}
for old in "${tmp%/}/tarvo-demo-redis-$ns".*.*.*; do
  [ -d "$old" ] && [ ! -L "$old" ] && [ -O "$old" ] || continue
  id=${old##*/tarvo-demo-redis-"$ns".}
  owner=${id%%.*}
  id=${id#*.}
  started=${id%%.*}
  [[ $owner =~ ^[0-9]+$ && $started =~ ^[0-9]+$ ]] || continue
  start_time "$owner" now
  [ "$now" = "$started" ] && continue
  quiet rm -rf -- "$old" 2>&3 || true
done

start_time $$ me
redis_dir=""
redis_pid=""
cleanup() {
  if [ -n "$redis_pid" ]; then
    kill "$redis_pid" 2>/dev/null || true
    gone "$redis_pid"
  fi
  # Stop signals ignored, as a late one sent to the group would end the removal halfway (and,
  # through `set -e`, replace the demo's exit code with the signal's).
  [ -z "$redis_dir" ] || quiet rm -rf -- "$redis_dir" 2>&3
}
trap cleanup EXIT
capture redis_dir mktemp -d -t "tarvo-demo-redis-$ns.$$.$me.XXXXXX" 2>&3

capture port "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>&3
# Its own session: a terminal's Ctrl-C reaches the demo alone, which finishes its step and reports;
# the server is stopped here when the script ends, and by the kernel if the script is killed.
(tied setsid redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no \
  --dir "$redis_dir") >"$redis_dir/redis.log" 2>&1 3>&- &
redis_pid=$!
export REDIS_URL="redis://127.0.0.1:$port/0"
if ! REDIS_PID=$redis_pid quiet "$py" - 2>&3 <<'PY'
import os, sys, time
import redis
client = redis.Redis.from_url(os.environ["REDIS_URL"])
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    try:
        if client.ping():
            sys.exit(0)
    except redis.exceptions.ConnectionError:
        try:
            os.kill(int(os.environ["REDIS_PID"]), 0)
        except ProcessLookupError:
            sys.exit(1)
        time.sleep(0.1)
sys.exit(1)
PY
then
  # A stop signal to the group can end the server's start before the server itself runs; the demo,
  # asked to stop before it starts, then needs none.
  if [ ${#pending[@]} -eq 0 ]; then
    echo "redis-server did not answer PING within 10 s (log: $redis_dir/redis.log)" >&3
    quiet cat "$redis_dir/redis.log" >&3 || true
    exit 1
  fi
fi

for arg in "$@"; do
  [ "$arg" = "--dry-run" ] && export TARVO_FLAGS_DRY_RUN_ENABLED=true
done

# Whether the demo's handlers are in place: the kernel shows SIGHUP, SIGINT and SIGTERM caught,
# and SIGCHLD not (before the interpreter runs, the process is a shell, which catches SIGCHLD:
# this script's subshell, with its handlers, or the shell that ties the demo or starts its
# interpreter).
handlers_in_place() {
  local key value
  while read -r key value; do
    if [ "$key" = "SigCgt:" ]; then
      (((16#${value: -5} & 0x14003) == 0x4003))
      return
    fi
  done 2>/dev/null <"/proc/$demo_pid/status"
  return 1
}
# The demo runs in a session of its own, with the stop signals ignored until its handlers replace
# that (the first thing train.py does): a stop signal can neither end it by its default action nor
# come before it is ready for it. One sent to the group in the instant before the ignoring ends
# the start; the demo is started again, and gets that signal. Its launcher, tied to this script,
# starts it tied to itself, writes its pid to this script and exits with its status when it ends:
# the launcher ignores the stop signals, and its `wait` runs no trap. Its own stderr, where it
# would report a demo killed from outside, goes nowhere.
launcher='check=$1; shift
exec 5>&2 2>/dev/null
if command -v setpriv >/dev/null; then
  setpriv --pdeathsig KILL -- bash -c "$check" tied "$$" setsid "$@" >&4 2>&5 4>&- 5>&- &
else
  setsid "$@" >&4 2>&5 4>&- 5>&- &
fi
echo "$!"
wait "$!"'
# read_to LINE: the next line from the launcher, or to its end; a handled signal does not end it.
read_to() {
  local rc
  while :; do
    IFS= read -r "$1" && return 0 || rc=$?
    [ "$rc" -gt 128 ] || return "$rc"
  done
}
run_demo() {
  local - rest
  set +e
  while :; do
    demo_pid=""
    { (trap '' INT TERM HUP; tied bash -c "$launcher" launcher "$tie_check" "$py" "$demo" "$@") \
        2>&3 3>&- | {
        read_to demo_pid
        if [ -n "$demo_pid" ]; then
          while kill -0 "$demo_pid" 2>/dev/null && ! handlers_in_place; do
            quiet sleep 0.01 || true
          done
          if kill -0 "$demo_pid" 2>/dev/null; then
            demo_ready=1
            for sig in "${pending[@]}"; do
              kill -s "$sig" "$demo_pid" 2>/dev/null || true
            done
          fi
          read_to rest
        fi
      }
      code=${PIPESTATUS[0]}
    } 4>&1
    [ "$demo_ready" = 1 ] && return
    case $code in 129 | 130 | 143) [ ${#pending[@]} -gt 0 ] && continue ;; esac
    return
  done
}
code=0
run_demo "$@"
exit "$code"
