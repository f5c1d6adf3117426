#!/usr/bin/env bash
# Sets up the machine (idempotent), builds incrementally and runs the main job: the local demo
# (python/tarvo_core/examples/demo/train.py, a local run of the runtime with a scripted controller
# as its policy) against a private redis-server on a free loopback port. Arguments go to the demo:
# --episodes N (default 20), --seed S, --port P, --dry-run, --verbose; --help lists them.
# The benchmark table is scripts/bench.sh.
#
# TARVO_DEMO_PYTHON=<interpreter> runs the demo installed with that interpreter's package instead
# of this tree's (scripts/wheel.sh checks the wheel so): no set-up, no build. It may be a wrapper
# that starts the interpreter.
#
# The work is scripts/supervise.py's, which this script starts first thing. This script takes the
# stop signals (a terminal's Ctrl-C, which reaches this script's process group alone, `kill`, or
# sent to the group), from its first lines to its last, and writes each one's name to the
# supervisor, which ends the set-up or the build if one runs (the run stops before it began), or
# hands it to the demo once, as soon as the demo can take it. The supervisor and everything it
# starts ignore the stop signals themselves: none of them can be ended halfway by one. This
# script starts no other process and waits for none: bash's wait for a child can spin for ever
# on a SIGINT that comes at the instant it begins (the shell re-sends the signal to itself from a
# handler that it has not yet set up to restore), and a trap that has run can cost its `wait`
# the child's status. It reads the supervisor's exit code through a pipe instead.
#
# Until the supervisor has started, each signal's name is kept here; from then on each is written
# to it as it comes. A trap is one command, so that one that runs within another's (a signal that
# comes while a trap runs) finds nothing half done.
early=()
for sig in INT TERM HUP; do
  trap "early+=($sig)" "$sig"
done
# A write to a supervisor that is gone fails; it does not end this script.
trap '' PIPE
set -u
# A standard stream that is closed (a service manager may start the script so) is /dev/null, as
# if it had been given: otherwise the first pipe opened would take its number.
{ : 9<&0; } 2>/dev/null || exec 0</dev/null
{ : 9>&1; } 2>/dev/null || exec 1>/dev/null
: 9>&2 || exec 2>/dev/null
case $0 in */*) cd "${0%/*}/.." || exit 1 ;; *) cd .. || exit 1 ;; esac
# The supervisor's messages, its helpers' and the demo's stderr go to the caller's stderr through
# fd 3; the shell's own stderr goes nowhere, so that its report of a supervisor killed from
# outside ("line N: PID Killed ...") does not reach the terminal. The supervisor gets the caller's
# stdin and stdout through fds 6 and 4.
exec 3>&2 2>/dev/null 4>&1 6<&0
if ! command -v python3 >/dev/null; then
  echo "run.sh: python3 is needed, and is not on the PATH" >&3
  exit 1
fi

# Its pipes: fd 7 to it, for the signals; fd 5 from it, for "started" and its exit code. It starts
# in a subshell that ignores the stop signals before it runs the interpreter; one that comes in
# the instant before ends that subshell, and the supervisor is started again (once for each
# signal that came during the start that failed): it had been sent nothing. Of the signals that
# came before it started, the first 8 are written: the demo takes the first as a stop and the
# second as the order to stop waiting, and the pipe, which the supervisor reads only once the
# demo runs, holds those few without blocking this script.
#
# The subshell then leaves the script's session (setsid, which execs in the same process) before
# `python3` is looked up and run: that name may be a shell script that finds the interpreter
# (a version manager's shim), whose shells wait for their own children, and a signal sent to the
# script's group at the instant one of those waits begins can leave that shell spinning for ever,
# ignored signals or not. Out of the session, no stop signal sent to the script or to its group
# reaches whatever runs before the interpreter; the supervisor stays this script's child.
starter=()
! command -v setsid >/dev/null || starter=(setsid)
status=""
control=""
supervise() {
  local line sig seen
  while :; do
    seen=${#early[@]}
    [ -z "$control" ] || exec {control}>&-
    [ -z "$status" ] || exec {status}<&-
    control=""
    status=""
    coproc SUPERVISOR {
      trap '' INT TERM HUP
      exec "${starter[@]}" python3 -I scripts/supervise.py "$$" "$@" 7<&0 5>&1 <&6 >&4 2>&3 \
        3>&- 4>&- 6<&-
    }
    line=""
    if exec {status}<&"${SUPERVISOR[0]:-none}" {control}>&"${SUPERVISOR[1]:-none}"; then
      IFS= read -r -u "$status" line || line=""
    fi
    if [ "$line" = started ]; then
      for sig in INT TERM HUP; do
        trap "printf '%s\\n' $sig >&$control" "$sig"
      done
      [ "${#early[@]}" -eq 0 ] || printf '%s\n' "${early[@]:0:8}" >&"$control"
      IFS= read -r -u "$status" line || line=""
      case $line in
        [0-9] | [0-9][0-9] | [0-9][0-9][0-9]) exit "$line" ;;
      esac
      # Killed from outside: it has nothing more to say.
      echo "run.sh: the supervisor ended without an exit code" >&3
      exit 1
    fi
    [ "${#early[@]}" -gt "$seen" ] && continue
    echo "run.sh: the supervisor (python3 -I scripts/supervise.py) did not start" >&3
    exit 1
  done
}
supervise "$@"
