#!/usr/bin/env bash
# Builds the wheel from this tree and checks it as a user meets it: installed into a fresh
# virtual environment, then, from outside the tree, every module imported, the README's first
# example run and the demo run for 2 episodes.
#   scripts/wheel.sh            the wheel from the development build tree (build/dev): the same
#                               objects the tests ran, only installed (no second compile)
#   scripts/wheel.sh --isolated as `pip install .` builds it: an isolated build environment and
#                               a tree of its own (build/wheel)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
py="$root/.venv/bin/python"
dist="$root/build/dist"
rm -rf "$dist"
mkdir -p "$dist"
if [ "${1:-}" = "--isolated" ]; then
  "$py" -m pip wheel . --no-deps -q -w "$dist"
else
  bash scripts/build.sh
  # The development tree's own configuration, so nothing is compiled again.
  exec 9>"$root/build/dev/.lock"
  flock 9
  "$py" -m pip wheel . --no-deps --no-build-isolation -q -w "$dist" \
    -C build-dir=build/dev -C cmake.define.TARVO_INPLACE=ON -C cmake.define.TARVO_TEST_MODULES=ON
  flock -u 9
fi
wheel=$(ls "$dist"/*.whl)
echo "[wheel] $(basename "$wheel") $(du -h "$wheel" | cut -f1)"
# What a typed user and a peer in another language need: the typed marker, every stub of the tree
# (the generated message stub included) and the .proto sources.
"$py" - "$wheel" "$root" <<'PY'
import sys, zipfile
from pathlib import Path
wheel, root = zipfile.ZipFile(sys.argv[1]), Path(sys.argv[2])
names = set(wheel.namelist())
py_root = root / "python"
wanted = {str(p.relative_to(py_root)) for p in py_root.rglob("*.pyi")}
wanted |= {str(p.relative_to(root / "proto")) for p in (root / "proto").rglob("*.proto")}
wanted |= {"tarvo_core/py.typed", "tarvo_core/proto/quorvanel/v1/main_pb2.pyi"}
missing = sorted(wanted - names)
if missing:
    sys.exit(f"[wheel] missing from the wheel: {missing}")
native = [i for i in wheel.infolist() if i.filename.endswith(".so")]
# Inside the package only extension modules; the binding library in the folder beside it.
libraries = sorted(i.filename for i in native if ".cpython-" not in i.filename)
if libraries != ["tarvo_core.libs/libtarvo_nanobind.so"]:
    sys.exit(f"[wheel] shared libraries other than the binding library beside the package: "
             f"{libraries}")
mib = lambda n: f"{n / 2**20:.1f} MiB"
print(f"[wheel] {len(wanted)} typing and protocol files present; {len(native)} native files, "
      f"{mib(sum(i.file_size for i in native))} ({mib(sum(i.compress_size for i in native))} "
      "compressed)")
PY

venv="$root/build/wheel-venv"
rm -rf "$venv"
base=$("$py" -c 'import sys; print(sys._base_executable)')
"$base" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
bash "$root/scripts/pip-install.sh" "$venv" -q "$wheel"

work=$(mktemp -d -t tarvo-wheel-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Every module the wheel carries, each imported in a fresh interpreter as a user's first import.
"$venv/bin/python" - "$wheel" <<'PY'
import subprocess, sys, zipfile
from concurrent.futures import ThreadPoolExecutor
names = []
for n in zipfile.ZipFile(sys.argv[1]).namelist():
    if n.endswith(".so") and ".cpython-" in n:
        mod = n.split(".cpython-")[0].replace("/", ".")
        names.append(mod.removesuffix(".__init__"))
def first_import(m):
    r = subprocess.run([sys.executable, "-c", f"import {m}"], capture_output=True, text=True)
    return m, r.returncode, r.stderr.strip().splitlines()[-1:] 
with ThreadPoolExecutor(8) as pool:
    failed = [r for r in pool.map(first_import, sorted(names)) if r[1]]
for m, _, err in failed:
    print(f"[wheel] import {m} failed: {err}", file=sys.stderr)
if failed:
    sys.exit(1)
import tarvo_core
assert "site-packages" in tarvo_core.__file__, tarvo_core.__file__
print(f"[wheel] {len(names)} modules import from {tarvo_core.__file__.rsplit('/', 2)[0]}")
PY
# The installed package as documentation tools and indexers walk it: every module listed imports.
"$venv/bin/python" - <<'PY'
import importlib, pkgutil, sys
import tarvo_core
failed = {}
def record(name):
    failed[name] = repr(sys.exc_info()[1])
listed = [m.name for m in pkgutil.walk_packages(tarvo_core.__path__, "tarvo_core.", record)]
for name in listed:
    if name.rpartition(".")[2] != "__main__":
        try:
            importlib.import_module(name)
        except Exception as e:
            failed[name] = repr(e)
for name, err in sorted(failed.items()):
    print(f"[wheel] {name} listed by a walk of the package does not import: {err}",
          file=sys.stderr)
if failed:
    sys.exit(1)
print(f"[wheel] a walk of the installed package lists {len(listed)} modules, all importable")
PY
# The README's first example.
"$venv/bin/python" - "$root/README.md" > readme_first.py <<'PY'
import re, sys
print(re.search(r"```python\n(.*?)```", open(sys.argv[1]).read(), re.S).group(1))
PY
"$venv/bin/python" readme_first.py
echo "[wheel] README example ran"
# The demo keeps its log file and names it; here it goes into this stage's folder, removed at the
# end.
TMPDIR="$work" TARVO_DEMO_PYTHON="$venv/bin/python" bash "$root/scripts/run.sh" --episodes 2
echo "[wheel] demo ran"
# The typing as installed: a typed user project checks against the wheel's stubs (py.typed), and
# stubtest finds the installed stubs equal to the installed modules but for the allowlist.
bash "$root/scripts/pip-install.sh" "$venv" -q "${wheel}[test]"  # mypy and the stub packages
cp "$root/tests/typing/user_project.py" .
"$venv/bin/python" -m mypy --strict --no-error-summary user_project.py
"$venv/bin/python" -m mypy.stubtest tarvo_core --concise \
  --mypy-config-file "$root/tests/typing/mypy.ini" \
  --allowlist "$root/tests/typing/stubtest_allowlist.txt" > stubtest.txt 2>&1 || true
"$venv/bin/python" - "$wheel" stubtest.txt <<'PY'
import sys, zipfile
def module(n):
    return n.split(".cpython-")[0].rsplit(".", 1)[0].replace("/", ".").removesuffix(".__init__")
names = zipfile.ZipFile(sys.argv[1]).namelist()
stubbed = {module(n) for n in names if n.endswith(".pyi")}
stubbed.discard("tarvo_core.proto.quorvanel.v1.main_pb2")
modules = {module(n) for n in names if n.endswith((".py", ".pyi", ".so"))}
lines = open(sys.argv[2]).read().splitlines()
bad = [l for l in lines if "not checking stubs" in l or "unused allowlist entry" in l]
for l in lines:
    # Pure-Python modules are their own stubs; what a compiled module's stub says is checked.
    parts = l.split()[0].split(".") if l.strip() else []
    owner = next((".".join(parts[:i]) for i in range(len(parts), 0, -1)
                  if ".".join(parts[:i]) in modules), None)
    if owner in stubbed:
        bad.append(l)
if bad:
    print("\n".join(bad[:50]), file=sys.stderr)
    sys.exit(1)
print(f"[wheel] {len(stubbed)} installed stubs agree with the installed modules")
PY
