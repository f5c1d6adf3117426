#!/usr/bin/env bash
# Sets up the machine (idempotent), builds incrementally and runs the tests.
#   scripts/test.sh [pytest args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
set +e
.venv/bin/python -m pytest -q -p no:cacheprovider "$@"
rc=$?
set -e
# "no tests collected" is not a failure of the run.
[ $rc -eq 5 ] && rc=0
exit $rc
