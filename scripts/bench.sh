#!/usr/bin/env bash
# Sets up the machine (idempotent), builds incrementally and prints the benchmark table of the
# native paths against their Python references, measured in interleaved rounds (results also go
# to bench/results/*.json): scripts/bench.sh [--rounds N] [--target-ms MS] [substring-filter]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
exec .venv/bin/python bench/run.py "$@"
