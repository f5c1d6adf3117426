#!/usr/bin/env bash
# Sets up the machine (idempotent), builds incrementally and runs the tests.
#   scripts/test.sh [pytest args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# The virtual environment is never part of the tree (a tracked .venv replaces it on checkout).
if git ls-files --error-unmatch .venv >/dev/null 2>&1; then
  echo "[test] .venv is tracked by git; untrack it: git rm --cached .venv" >&2
  exit 1
fi
bash scripts/setup.sh
bash scripts/build.sh
set +e
.venv/bin/python -m pytest -q -p no:cacheprovider "$@"
rc=$?
set -e
# "no tests collected" is not a failure of the run.
[ $rc -eq 5 ] && rc=0
exit $rc
