#!/usr/bin/env bash
# Incremental development build: modules are written next to the Python sources.
#   scripts/build.sh                 build everything (keeps going past a failing module)
#   scripts/build.sh TARGET...       build only these targets (e.g. tm_tarvo_core_config_runbook)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
py="$root/.venv/bin/python"
bdir="$root/build/dev"
mkdir -p "$bdir"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/tarvo-ccache}
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR="$root"
jobs=${TARVO_JOBS:-$(nproc)}
# One build at a time in the shared build tree.
exec 9>"$bdir/.lock"
flock 9
# A recreated venv leaves precompiled headers that no longer match pybind11's: start afresh.
venv_id=$(stat -L -c '%i %Z' "$("$py" -c 'import pybind11; print(pybind11.get_include())')")
if [ -f "$bdir/build.ninja" ] && [ "$(cat "$bdir/.venv-id" 2>/dev/null)" != "$venv_id" ]; then
  echo "[build] the venv changed: fresh build tree"
  find "$bdir" -mindepth 1 -maxdepth 1 ! -name .lock -exec rm -rf {} +
fi
echo "$venv_id" > "$bdir/.venv-id"
if [ ! -f "$bdir/build.ninja" ]; then
  cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_INPLACE=ON \
        -DPython_EXECUTABLE="$py" >/dev/null
fi
if [ $# -gt 0 ]; then
  targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$bdir" "${targets[@]}" -j "$jobs"
else
  cmake --build "$bdir" -j "$jobs" -- -k 0
fi
