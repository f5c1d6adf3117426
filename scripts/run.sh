#!/usr/bin/env bash
# Sets up the machine (idempotent), builds incrementally and runs the main job: the local demo
# (python/tarvo_core/examples/demo/train.py, a local run of the runtime with a scripted controller
# as its policy) against a private redis-server on a free loopback port. Arguments go to the demo:
# --episodes N (default 20), --seed S, --port P, --dry-run, --verbose; --help lists them.
# The benchmark table is scripts/bench.sh.
#
# TARVO_DEMO_PYTHON=<interpreter> runs the demo installed with that interpreter's package instead
# of this tree's (scripts/wheel.sh checks the wheel so): no set-up, no build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ -n "${TARVO_DEMO_PYTHON:-}" ]; then
  py="$TARVO_DEMO_PYTHON"
  demo=$("$py" -c 'import pathlib, tarvo_core; print(pathlib.Path(tarvo_core.__file__).parent / "examples/demo/train.py")')
else
  # Their progress goes to stderr: stdout carries the demo's episode lines and summary alone.
  bash scripts/setup.sh >&2
  bash scripts/build.sh >&2
  py="$root/.venv/bin/python"
  demo="$root/python/tarvo_core/examples/demo/train.py"
  export PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}"
fi

redis_dir=$(mktemp -d -t tarvo-demo-redis-XXXXXX)
redis_pid=""
cleanup() {
  if [ -n "$redis_pid" ]; then
    kill "$redis_pid" 2>/dev/null || true
    # A stop signal handled meanwhile ends one wait, not the clean-up.
    while kill -0 "$redis_pid" 2>/dev/null; do wait "$redis_pid" 2>/dev/null || true; done
  fi
  # Stop signals ignored, as a late one sent to the group would end the removal halfway (and,
  # through `set -e`, replace the demo's exit code with the signal's).
  (trap '' INT TERM HUP; exec rm -rf -- "$redis_dir")
}
trap cleanup EXIT

port=$("$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Its own session: a terminal's Ctrl-C reaches the demo alone, which finishes its step and reports;
# the server is stopped here when the script ends.
setsid redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no --dir "$redis_dir" \
  >"$redis_dir/redis.log" 2>&1 &
redis_pid=$!
export REDIS_URL="redis://127.0.0.1:$port/0"
if ! "$py" - <<'PY'
import os, sys, time
import redis
client = redis.Redis.from_url(os.environ["REDIS_URL"])
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    try:
        if client.ping():
            sys.exit(0)
    except redis.exceptions.ConnectionError:
        time.sleep(0.1)
sys.exit(1)
PY
then
  echo "redis-server did not answer PING within 10 s (log: $redis_dir/redis.log)" >&2
  cat "$redis_dir/redis.log" >&2 || true
  exit 1
fi

for arg in "$@"; do
  [ "$arg" = "--dry-run" ] && export TARVO_FLAGS_DRY_RUN_ENABLED=true
done
# The demo runs in a session of its own and is handed each stop signal this script gets (from a
# terminal's Ctrl-C, which reaches this script's process group alone, from `kill`, or sent to the
# group): it gets every stop request once, finishes its step and reports, and this script waits
# for it, cleans up and exits with its code. A signal that comes before the demo has started is
# handed to it as soon as it has. (`trap - INT`: a background command would ignore SIGINT.)
demo_pid=""
pending=()
stop_signal() {
  if [ -n "$demo_pid" ]; then
    kill -s "$1" "$demo_pid" 2>/dev/null || true
  else
    pending+=("$1")
  fi
}
for sig in INT TERM HUP; do
  trap "stop_signal $sig" "$sig"
done
(trap - INT; exec setsid "$py" "$demo" "$@") &
demo_pid=$!
for sig in "${pending[@]}"; do
  stop_signal "$sig"
done
# `wait` returns early when a signal is handled; once the demo has exited, it gives its status
# (again, if an earlier wait took it already).
while kill -0 "$demo_pid" 2>/dev/null; do
  wait "$demo_pid" || true
done
code=0
wait "$demo_pid" || code=$?
exit "$code"
