#!/usr/bin/env bash
# Sets up the machine (idempotent), builds incrementally and runs the tests.
#   scripts/test.sh [pytest args...]
#   scripts/test.sh --asan [pytest args...]   the same suite on the sanitizer build; any sanitizer
#                                             report, in the interpreter or a child, fails the run
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# The virtual environment is never part of the tree (a tracked .venv replaces it on checkout).
if git ls-files --error-unmatch .venv >/dev/null 2>&1; then
  echo "[test] .venv is tracked by git; untrack it: git rm --cached .venv" >&2
  exit 1
fi
asan=0
if [ "${1:-}" = "--asan" ]; then
  asan=1
  shift
fi
bash scripts/setup.sh
# Parallel workers (pytest-xdist): most tests wait on servers, engines and children rather than
# on the processor, so twice the cores keeps it busy. Each file stays on one worker (see
# tests/conftest.py); TARVO_TEST_WORKERS=0 runs in this process alone.
workers=${TARVO_TEST_WORKERS:-$(( $(nproc) * 2 > 8 ? 8 : $(nproc) * 2 ))}
# The groups go out in the order tests/conftest.py puts them in (the longest first).
par=(-n "$workers" --dist loadgroup --no-loadscope-reorder)
[ "$workers" = 0 ] && par=(-p no:xdist)
set +e
if [ $asan -eq 1 ]; then
  t0=$SECONDS
  bash scripts/build.sh --asan || exit 1
  echo "[test] sanitizer build: $((SECONDS - t0)) s"
  reports="$root/build/asan/reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  # The typing checks (mypy, stubtest) run no native code of ours beyond the imports every
  # other test makes, and the set-up script's tests run only bash and the system's interpreter:
  # they run once, in the ordinary suite.
  TARVO_SANITIZED=1 TARVO_PY_ROOT="$root/build/asan/python" \
    TARVO_FIXTURE_DIR="$root/build/asan/fixtures" \
    build/asan/venv/bin/python -m pytest -q -p no:cacheprovider "${par[@]}" \
    --ignore=tests/typing --ignore=tests/test_setup_sh.py "$@"
  rc=$?
  [ $rc -eq 5 ] && rc=0
  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports:" >&2
    for f in "$reports"/*; do
      echo "== $f" >&2
      cat "$f" >&2
    done
    rc=1
  fi
  exit $rc
fi
set -e
t0=$SECONDS
bash scripts/build.sh
echo "[test] build: $((SECONDS - t0)) s"
set +e
.venv/bin/python -m pytest -q -p no:cacheprovider "${par[@]}" "$@"
rc=$?
set -e
# "no tests collected" is not a failure of the run.
[ $rc -eq 5 ] && rc=0
exit $rc
