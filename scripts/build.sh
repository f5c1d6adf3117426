#!/usr/bin/env bash
# Incremental development build: modules are written next to the Python sources.
#   scripts/build.sh                 build everything (keeps going past a failing module)
#   scripts/build.sh TARGET...       build only these targets (e.g. tm_tarvo_core_config_runbook)
#   scripts/build.sh --asan [TARGET...]
#                                    AddressSanitizer + UndefinedBehaviorSanitizer build in its own
#                                    tree (build/asan): modules go into build/asan/python, a mirror
#                                    of python/, and build/asan/venv/bin/python runs them (see
#                                    scripts/test.sh --asan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
py="$root/.venv/bin/python"
asan=0
if [ "${1:-}" = "--asan" ]; then
  asan=1
  shift
fi
bdir="$root/build/dev"
[ $asan -eq 1 ] && bdir="$root/build/asan"
mkdir -p "$bdir"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/tarvo-ccache}
# No CCACHE_BASEDIR: a precompiled header holds absolute include paths, so a cached one must
# never be reused by a tree at another path (it redefines the kit's types there).
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
jobs=${TARVO_JOBS:-$(nproc)}
# One build at a time in a build tree.
exec 9>"$bdir/.lock"
flock 9
# A recreated venv (another nanobind or numpy) leaves a build tree pointing at the old one.
venv_id=$(stat -L -c '%i %Z' "$("$py" -c 'import nanobind; print(nanobind.include_dir())')")
if [ -f "$bdir/build.ninja" ] && [ "$(cat "$bdir/.venv-id" 2>/dev/null)" != "$venv_id" ]; then
  echo "[build] the venv changed: fresh build tree"
  find "$bdir" -mindepth 1 -maxdepth 1 ! -name .lock -exec rm -rf {} +
fi
echo "$venv_id" > "$bdir/.venv-id"

if [ $asan -eq 1 ]; then
  # The Python sources as links (every run: files come and go), the modules built beside them.
  (cd python && find . -name __pycache__ -prune -o ! -type d ! -name '*.so' -print) |
    while IFS= read -r f; do
      mkdir -p "$bdir/python/$(dirname "$f")"
      [ -L "$bdir/python/$f" ] || ln -sfn "$root/python/$f" "$bdir/python/$f"
    done
  find "$bdir/python" -xtype l -delete
fi

# UBSan's null check is left out: AddressSanitizer reports an access through a null pointer
# already, and the check makes every object file of the tree about an eighth slower to compile.
san="-fsanitize=address,undefined -fno-sanitize=null -fno-sanitize-recover=undefined"
san="$san -fno-omit-frame-pointer"
# A tree configured with other sanitizer flags is configured again (its objects rebuilt).
if [ $asan -eq 1 ] && [ -f "$bdir/build.ninja" ] &&
  [ "$(cat "$bdir/.san-flags" 2>/dev/null)" != "$san" ]; then
  rm -f "$bdir/build.ninja"
fi
if [ ! -f "$bdir/build.ninja" ]; then
  if [ $asan -eq 1 ]; then
    echo "$san" > "$bdir/.san-flags"
    cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Asan -DTARVO_INPLACE=ON \
          -DCMAKE_CXX_FLAGS_ASAN="-O0 -g1 -DNDEBUG $san" \
          -DCMAKE_MODULE_LINKER_FLAGS_ASAN="$san" -DCMAKE_SHARED_LINKER_FLAGS_ASAN="$san" \
          -DTARVO_PY_ROOT="$bdir/python" -DTARVO_FIXTURE_DIR="$bdir/fixtures" \
          -DPython_EXECUTABLE="$py" >/dev/null
  else
    cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_INPLACE=ON \
          -DPython_EXECUTABLE="$py" >/dev/null
  fi
fi
# The binding library lives in tarvo_core.libs/ beside the package; a copy that an older build
# left inside the package would be listed as one of its modules (and fail to import).
pyout="$root/python"
[ $asan -eq 1 ] && pyout="$bdir/python"
rm -f "$pyout/tarvo_core/libtarvo_nanobind.so"
rc=0
if [ $# -gt 0 ]; then
  targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$bdir" "${targets[@]}" -j "$jobs" || rc=$?
else
  cmake --build "$bdir" -j "$jobs" -- -k 0 || rc=$?
fi

if [ $asan -eq 1 ]; then
  # An interpreter that runs with the sanitizer runtime loaded first, whoever starts it: its
  # own children get it through sys.executable, other programs it starts do not (the .pth
  # drops LD_PRELOAD once the interpreter is up).
  venv="$bdir/venv"
  base=$("$py" -c 'import sys; print(sys._base_executable)')
  if [ ! -f "$venv/pyvenv.cfg" ]; then
    "$base" -m venv --without-pip "$venv"
    rm -f "$venv/bin/python" "$venv/bin/python3" "$venv/bin/python3."*
  fi
  # Each file is replaced whole, and only when it changes: a sanitizer run going on meanwhile
  # in this tree would otherwise start an interpreter from a half-written one ("Text file busy",
  # an empty .pth).
  put() {
    local tmp="$1.tmp.$$"
    cat > "$tmp"
    if cmp -s "$tmp" "$1"; then rm -f "$tmp"; else chmod "$2" "$tmp"; mv -f "$tmp" "$1"; fi
  }
  site=$("$base" -c 'import sys; print(f"lib/python{sys.version_info[0]}.{sys.version_info[1]}/site-packages")')
  main_site=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  # Path files run in the order of their names: this tree's modules come before the main
  # venv's path file for the checkout's own, so the sanitizer interpreter imports them first,
  # with or without PYTHONPATH.
  echo "$bdir/python" | put "$venv/$site/00-tarvo-asan-tree.pth" 644
  echo "import site; site.addsitedir('$main_site')" | put "$venv/$site/00-tarvo-main.pth" 644
  echo "import os; os.environ.pop('LD_PRELOAD', None)" | put "$venv/$site/01-tarvo-asan.pth" 644
  preload="$(c++ -print-file-name=libasan.so) $(c++ -print-file-name=libstdc++.so)"
  reports="$bdir/reports"
  put "$venv/bin/python" 755 <<WRAP
#!/bin/bash
export ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
LD_PRELOAD="$preload" exec -a "\$0" "$base" "\$@"
WRAP
  ln -sfn python "$venv/bin/python3"
fi
exit $rc
