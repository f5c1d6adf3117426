#!/usr/bin/env bash
# pip install into a venv, the bytecode of what it installed then compiled on every core. pip
# compiles file by file, and that is most of an install's time (the Kubernetes client alone
# brings about 2,000 modules).
#   scripts/pip-install.sh VENV PIP-INSTALL-ARGS...
set -euo pipefail
venv=$1
shift
"$venv/bin/python" -m pip install --no-compile "$@"
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
# As with pip, a file that does not compile (a package's sample in an older Python) stays source.
"$venv/bin/python" -m compileall -q -j "$(nproc)" "$site" >/dev/null || true
