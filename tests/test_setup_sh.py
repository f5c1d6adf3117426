"""The machine set-up (scripts/setup.sh) on a tree of its own: a venv whose making or whose install
was interrupted is finished by the next run, which then works. The system packages are taken as
installed (a `dpkg-query` on the PATH says so) and pip installs from a local wheel, without an
index."""
import os
import shutil
import signal
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from testkit import ROOT, wait_until

# The interpreter the venv is made from, as setup.sh looks for it.
BASE = shutil.which("python3.11") or shutil.which("python3")


def tiny_wheel(folder):
    """A wheel of one module, `tinymark`, that pip installs without an index."""
    path = folder / "tinymark-1.0-py3-none-any.whl"
    info = "tinymark-1.0.dist-info"
    files = {"tinymark.py": "MARK = 1\n",
             f"{info}/METADATA": "Metadata-Version: 2.1\nName: tinymark\nVersion: 1.0\n",
             f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\n"
                              "Tag: py3-none-any\n"}
    with zipfile.ZipFile(path, "w") as z:
        for name, text in files.items():
            z.writestr(name, text)
        z.writestr(f"{info}/RECORD", "".join(f"{n},,\n" for n in files) + f"{info}/RECORD,,\n")
    return path


@pytest.fixture
def tree(tmp_path):
    """A tree with the set-up script, requirements naming the local wheel, and a shim folder
    (an always-satisfied dpkg-query; `python-slow`, an interpreter whose `-m venv` makes the venv
    without pip, says so in `venv-started` and then waits, as an interrupted making would be)."""
    root = tmp_path / "tree"
    (root / "scripts").mkdir(parents=True)
    for script in ("setup.sh", "pip-install.sh"):
        shutil.copy(ROOT / "scripts" / script, root / "scripts" / script)
    wheel = tiny_wheel(tmp_path)
    (root / "requirements.txt").write_text(f"{wheel}\n")
    shims = tmp_path / "shims"
    shims.mkdir()
    (shims / "dpkg-query").write_text("#!/bin/sh\necho 'install ok installed'\n")
    (shims / "python-slow").write_text(
        f"#!/bin/sh\n"
        f'if [ "$1" = -m ] && [ "$2" = venv ]; then\n'
        f'  {BASE} -m venv --without-pip "$3"\n'
        f"  touch {tmp_path}/venv-started\n"
        f"  exec sleep 60\n"
        f"fi\n"
        f'exec {BASE} "$@"\n')
    for shim in shims.iterdir():
        shim.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "VIRTUAL_ENV")}
    env.update(PATH=f"{shims}:{env['PATH']}", PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    return root, env, tmp_path


def setup(root, env, **kw):
    return subprocess.run(["bash", str(root / "scripts" / "setup.sh")], env=env, cwd=root,
                          capture_output=True, text=True, timeout=300, **kw)


def works(root):
    """The venv's pip runs and the requirements are installed, their bytecode compiled."""
    done = subprocess.run([str(root / ".venv" / "bin" / "python"), "-c",
                           "import importlib.util, os, pip; "
                           "source = importlib.util.find_spec('tinymark').origin; "
                           "assert os.path.exists(importlib.util.cache_from_source(source)), "
                           "'tinymark has no bytecode'; import tinymark"],
                          capture_output=True, text=True, timeout=60)
    return done.returncode == 0, done.stderr


@pytest.mark.skipif(BASE is None, reason="no python3 on the PATH")
@pytest.mark.parametrize("interrupted", ["making the venv", "venv removed by hand"])
def test_an_unfinished_venv_is_made_again(tree, interrupted):
    """Ctrl-C while `python -m venv` runs leaves an interpreter without pip; removing .venv by
    hand leaves the stamp of the last install. Either way the next set-up makes the venv again and
    installs the requirements into it."""
    root, env, tmp = tree
    if interrupted == "making the venv":
        proc = subprocess.Popen(["bash", str(root / "scripts" / "setup.sh")], cwd=root,
                                env={**env, "PYTHON": str(tmp / "shims" / "python-slow")},
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        try:
            assert wait_until((tmp / "venv-started").exists, 120), proc.stdout.read()
        finally:
            os.killpg(proc.pid, signal.SIGINT)  # the terminal's Ctrl-C
            proc.wait(60)
        assert (root / ".venv" / "bin" / "python").exists()
    else:
        first = setup(root, env)
        assert first.returncode == 0, first.stdout + first.stderr
        assert works(root)[0]
        shutil.rmtree(root / ".venv")
    done = setup(root, env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert works(root) == (True, "")
    again = setup(root, env)  # and now a set-up with nothing to do
    assert again.returncode == 0 and again.stdout == "", again.stdout + again.stderr


@pytest.mark.skipif(BASE is None, reason="no python3 on the PATH")
def test_a_venv_made_before_the_marker_is_kept(tree):
    """A whole venv without the completion marker (made by an earlier set-up) is kept as it is."""
    root, env, _ = tree
    assert setup(root, env).returncode == 0
    (root / ".venv" / ".tarvo-complete").unlink()
    (root / ".venv" / "kept").touch()
    done = setup(root, env)
    assert done.returncode == 0 and done.stdout == "", done.stdout + done.stderr
    assert (root / ".venv" / "kept").exists() and (root / ".venv" / ".tarvo-complete").exists()
