"""The machine set-up (scripts/setup.sh) on a tree of its own: a venv whose making or whose install
was interrupted is finished by the next run, which then works. The system packages are taken as
installed (a `dpkg-query` on the PATH says so) and pip installs from a local wheel, without an
index."""
import os
import shlex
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
# Its binary (BASE may be a wrapper that starts it): the venv's stand-in interpreter starts this
# under the venv's name, as the venv's own link to it does.
BINARY = BASE and subprocess.run([BASE, "-c", "import sys; print(sys.executable)"],
                                 capture_output=True, text=True, timeout=60).stdout.strip()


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


def waits(marker):
    """The code, quoted for a shell, of an interpreter that writes `marker` and then waits. The
    marker is written by the process that waits, its Ctrl-C handler already in place: a script
    that wrote it and then started the wait could take a Ctrl-C in between and then wait on."""
    return shlex.quote(f"import pathlib, time; pathlib.Path({str(marker)!r}).touch(); "
                       "time.sleep(60)")


@pytest.fixture
def tree(tmp_path):
    """A tree with the set-up script, requirements naming the local wheel, and a shim folder
    (an always-satisfied dpkg-query; `python-slow`, an interpreter whose `-m venv` makes the venv
    without pip, says so in `venv-started` and then waits, as an interrupted making would be;
    `python-upgrading`, one whose `-m venv` makes a whole venv whose interpreter, the first time
    pip is asked to upgrade itself, removes pip, says so in `pip-started` and waits, as pip
    interrupted in its own upgrade would be, between the old one's removal and the new one's
    install)."""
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
        f"  exec {BASE} -c {waits(tmp_path / 'venv-started')}\n"
        f"fi\n"
        f'exec {BASE} "$@"\n')
    (tmp_path / "venv-python").write_text(
        f"#!/bin/bash\n"
        f'if [ "$*" = "-m pip install -q --upgrade pip" ] &&\n'
        f"   [ ! -e {tmp_path}/pip-started ]; then\n"
        f'  rm -rf "${{0%/bin/*}}"/lib/python*/site-packages/pip\n'
        f"  exec {BINARY} -c {waits(tmp_path / 'pip-started')}\n"
        f"fi\n"
        f'exec -a "$0" {BINARY} "$@"\n')
    (shims / "python-upgrading").write_text(
        f"#!/bin/sh\n"
        f'if [ "$1" = -m ] && [ "$2" = venv ]; then\n'
        f'  {BASE} -m venv "$3" || exit\n'
        f'  rm "$3/bin/python" && cp {tmp_path}/venv-python "$3/bin/python"\n'
        f"  exit\n"
        f"fi\n"
        f'exec {BASE} "$@"\n')
    for shim in [*shims.iterdir(), tmp_path / "venv-python"]:
        shim.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "VIRTUAL_ENV")}
    env.update(PATH=f"{shims}:{env['PATH']}", PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    return root, env, tmp_path


def setup(root, env, timeout=90):
    """A set-up run to its end (within `timeout`, shorter than pytest's time-out: the test fails
    with what it wrote if not)."""
    try:
        return subprocess.run(["bash", str(root / "scripts" / "setup.sh")], env=env, cwd=root,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the set-up had not ended after {timeout} s: {e.stdout!r} {e.stderr!r}")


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
@pytest.mark.parametrize("interrupted, python", [
    ("making the venv", "python-slow"), ("pip upgrading itself", "python-upgrading"),
    ("venv removed by hand", None)])
def test_an_unfinished_venv_is_made_again(tree, interrupted, python):
    """Ctrl-C while `python -m venv` runs leaves an interpreter without pip, and so does one while
    pip upgrades itself, once the venv is made; removing .venv by hand leaves the stamp of the
    last install. Either way the next set-up makes the venv again and installs the requirements
    into it."""
    root, env, tmp = tree
    if python:
        started = tmp / {"python-slow": "venv-started", "python-upgrading": "pip-started"}[python]
        proc = subprocess.Popen(["bash", str(root / "scripts" / "setup.sh")], cwd=root,
                                env={**env, "PYTHON": str(tmp / "shims" / python)},
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)
        try:
            wait_until(lambda: started.exists() or proc.poll() is not None, 60)
        finally:
            os.killpg(proc.pid, signal.SIGINT)  # the terminal's Ctrl-C
            out = proc.communicate(timeout=30)[0]
        assert started.exists(), out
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


def read_only(root, cmd, env):
    """`cmd` run with `root` mounted read-only over itself (in a mount namespace of its own);
    skips where no such mount can be made."""
    if not shutil.which("unshare"):
        pytest.skip("no unshare on the PATH")
    mount = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" || exit 99; shift; ' \
            'exec "$@"'
    try:
        done = subprocess.run(["unshare", "-rm", "sh", "-c", mount, "sh", str(root), *cmd],
                              env=env, cwd=root, capture_output=True, text=True, timeout=90)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the run had not ended after 90 s: {e.stdout!r} {e.stderr!r}")
    if done.returncode == 99:
        pytest.skip(f"no read-only mount can be made here: {done.stderr.strip()}")
    return done


@pytest.mark.skipif(BASE is None, reason="no python3 on the PATH")
def test_a_read_only_checkout(tree):
    """A checkout that cannot be written, with nothing to set up: the set-up says in one line
    that it must be writable."""
    root, env, _ = tree
    assert setup(root, env).returncode == 0
    done = read_only(root, ["bash", str(root / "scripts" / "setup.sh")], env)
    assert (done.returncode, done.stdout) == (1, ""), done.stdout + done.stderr
    assert done.stderr.splitlines() == [
        f"setup.sh: the checkout must be writable, and {root} is not"], done.stderr


@pytest.mark.skipif(BASE is None, reason="no python3 on the PATH")
def test_the_venv_imports_the_checkout_from_any_folder(tree):
    """After the set-up the venv's interpreter imports the checkout's package from any folder,
    without PYTHONPATH, as an editable install would; a set-up of the same tree moved elsewhere
    points the venv at the new place."""
    root, env, tmp = tree
    for place in (root, tmp / "moved"):
        if place != root:
            shutil.move(root, place)
        package = place / "python" / "tarvo_core"
        package.mkdir(parents=True, exist_ok=True)
        (package / "__init__.py").touch()
        assert setup(place, env).returncode == 0
        done = subprocess.run([str(place / ".venv" / "bin" / "python"), "-c",
                               "import tarvo_core; print(tarvo_core.__file__)"],
                              cwd=tmp, env={k: v for k, v in env.items() if k != "PYTHONPATH"},
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert Path(done.stdout.strip()).resolve() == (package / "__init__.py").resolve()
