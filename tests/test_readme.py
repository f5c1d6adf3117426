"""Every Python example of the README runs as written, each in a fresh interpreter with the
package on the path: the simulator example over gRPC and over HTTP (its scenario set through the
server; closing its client leaves no "Unclosed client session"), the checker, the goals, the
trainer and the dry run of a Kubernetes run. Shell examples run where this machine can run them
(serving and checking a simulator, the main job's commands); the others are named below with the
reason."""
import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from testkit import CHILD_WAIT, PY_ROOT, ROOT, free_port, run_child, wait_until


README = (ROOT / "README.md").read_text()
PYTHON_BLOCKS = re.findall(r"^```python\n(.*?)^```", README, re.S | re.M)
SHELL_BLOCKS = re.findall(r"^```bash\n(.*?)^```", README, re.S | re.M)

# A text each block contains -> what it prints (a line of its standard output).
PRINTS = {
    "combine_runbooks": "{'trainer': {'lr': 0.001, 'bs': 32}}",
    "class LineSim": "{'id': 'env-1'} [0.] -0.0",
    "def sent(value": "array(['1', 'a'], dtype='<U1') array([1, 2]) () (1, 'a') (1, None)",
    "emuvettools import print_issues": "valid",
    "class BelowGoal": "-0.0625 True False True ApproachGoal False True False",
    "class LocalTrainer": "cycle 2",
    "class JobTrainer": "kubernetes registry.example.com/my-sim:1",
}

# Shell examples that cannot run inside the suite: the first line, and why.
NOT_RUN_HERE = {
    "bash scripts/run.sh     # set up, build, run the main job (a local run of the runtime)":
        "runs this suite (scripts/test.sh) and the benchmark table (scripts/bench.sh)",
    "pip wheel . --no-deps -w dist": "builds the whole package (CI checks the wheel with "
                                     "scripts/wheel.sh); the images need a Docker engine that "
                                     "can pull the Python base image (tests/examples/"
                                     "test_images.py builds them on a stand-in)",
    "cp dist/tarvo_core-*.whl python/tarvo_core/networking/remote_skill/isolation_server/":
        "needs the built wheel and a Docker engine that can pull the Python base image "
        "(tests/examples/test_images.py builds the image on a stand-in)",
    ".venv/bin/python scripts/stub_docs.py tarvo_core.spaces   # write the stubs of these modules":
        "writes the tree's stubs (tests/typing/test_stub_docs_script.py runs the script on a copy "
        "of a stub, and its --check on the tree)",
}
# A text of each shell example the suite runs -> the test that runs it.
RUN_HERE = {
    "tarvo_core.examples.simserve": "test_simulator_shell_block_serves_and_validates",
    "bash scripts/run.sh --help": "test_main_job_shell_block_runs",
}


def clean_env():
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TARVO_FLAGS_DRY_RUN") and k != "RUN_ID"}
    env.update(PYTHONPATH=str(PY_ROOT), TARVO_TELEMETRY_OPT_OUT="1")
    return env


def run_python(code, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(code)
    # What an example makes in the temporary directory (the dry run's folder) stays in the test's.
    (tmp_path / "tmp").mkdir(exist_ok=True)
    env = dict(clean_env(), TMPDIR=str(tmp_path / "tmp"))
    return run_child([sys.executable, "-W", "default", str(script)], cwd=tmp_path, env=env)


def block_id(code):
    return next((key for key in PRINTS if key in code), code.splitlines()[0])


def test_every_python_block_has_its_expected_output():
    assert len(PYTHON_BLOCKS) >= len(PRINTS)
    assert [k for k in PRINTS if sum(k in b for b in PYTHON_BLOCKS) != 1] == []
    assert [block_id(b) for b in PYTHON_BLOCKS if block_id(b) not in PRINTS] == []


@pytest.mark.parametrize("code", PYTHON_BLOCKS, ids=block_id)
def test_python_block_runs(code, tmp_path):
    done = run_python(code, tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert PRINTS[block_id(code)] in done.stdout.splitlines()
    assert "Unclosed" not in done.stderr, done.stderr[-3000:]


def test_simulator_example_over_http(tmp_path):
    code = next(b for b in PYTHON_BLOCKS if "class LineSim" in b)
    assert code.count('PROTOCOL = "grpc"') == 1
    # The servers hand set_scenario a Scenario; the example sets one on both transports.
    assert "await client.set_scenario(" in code
    done = run_python(code.replace('PROTOCOL = "grpc"', 'PROTOCOL = "http"'), tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert PRINTS["class LineSim"] in done.stdout.splitlines()
    assert "Unclosed" not in done.stderr, done.stderr[-3000:]


@pytest.mark.parametrize("interrupts", [1, 2])
def test_trainer_block_stops_on_ctrl_c(tmp_path, interrupts):
    """Users copy the recipe: its trainer takes SIGINT, and one Ctrl-C or two end its cycles
    early, the run ending as usual."""
    code = next(b for b in PYTHON_BLOCKS if "class LocalTrainer" in b)
    run_call = '[Skill("line", ApproachGoal)]), 2)'
    assert code.count(run_call) == 1
    cycles = 1000  # far more than could run before the test gives up waiting
    (tmp_path / "example.py").write_text(
        code.replace(run_call, f'[Skill("line", ApproachGoal)]), {cycles})'))
    (tmp_path / "tmp").mkdir()
    out_path = tmp_path / "out.txt"
    with open(out_path, "w") as out:
        proc = subprocess.Popen([sys.executable, "-u", "example.py"], cwd=tmp_path, stdout=out,
                                stderr=subprocess.STDOUT,
                                env=dict(clean_env(), TMPDIR=str(tmp_path / "tmp")))
    try:
        started = wait_until(lambda: "cycle 1\n" in out_path.read_text() or
                             proc.poll() is not None, timeout=CHILD_WAIT / 2)
        assert started and proc.poll() is None, out_path.read_text()[-3000:]
        for _ in range(interrupts):
            proc.send_signal(signal.SIGINT)
        try:
            rc = proc.wait(CHILD_WAIT / 2)
        except subprocess.TimeoutExpired:
            pytest.fail("the trainer ran on after Ctrl-C: " + out_path.read_text()[-3000:])
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    shown = out_path.read_text()
    assert rc == 0, shown[-3000:]
    ran = [line for line in shown.splitlines() if line.startswith("cycle ")]
    assert 1 <= len(ran) < cycles, shown[-3000:]


def test_the_venv_imports_the_tree_from_any_folder(tmp_path):
    """The first section's promise: after the set-up and the build, the venv's interpreter (the
    sanitizer tree's, in its suite) imports the tree's package from any folder, with no
    PYTHONPATH, and the tree the suite tests comes first."""
    env = {k: v for k, v in clean_env().items() if k != "PYTHONPATH"}
    done = run_child([sys.executable, "-c", "import tarvo_core; print(tarvo_core.__file__)"],
                     cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    imported = Path(done.stdout.strip()).resolve()
    assert imported == (PY_ROOT / "tarvo_core" / "__init__.py").resolve()


def test_shell_blocks_are_run_or_named():
    first_lines = [b.splitlines()[0] for b in SHELL_BLOCKS]
    assert sorted(set(NOT_RUN_HERE) - set(first_lines)) == []
    runnable = [b for b in SHELL_BLOCKS if b.splitlines()[0] not in NOT_RUN_HERE]
    assert len(runnable) == len(RUN_HERE)
    assert [k for k in RUN_HERE if sum(k in b for b in runnable) != 1] == []


def test_simulator_shell_block_serves_and_validates(tmp_path):
    block = next(b for b in SHELL_BLOCKS if "tarvo_core.examples.simserve" in b)
    assert block.count("1337") == 2
    script = block.replace("1337", str(free_port()))
    env = clean_env()
    env["PATH"] = f"{os.path.dirname(sys.executable)}{os.pathsep}{env.get('PATH', '')}"
    done = run_child(["bash", "-euc", script + "wait\n"], cwd=tmp_path, env=env)
    assert done.stdout.splitlines()[-1] == "True", done.stdout + done.stderr[-3000:]
    assert "Serving CounterSim on 127.0.0.1" in done.stdout


@pytest.mark.timeout(300)
def test_main_job_shell_block_runs(tmp_path):
    """The main job's commands as written, on this tree as built (TARVO_DEMO_PYTHON: run.sh sets
    nothing up and builds nothing); the dry run's job description goes to a folder of the test."""
    if shutil.which("redis-server") is None:
        if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
            pytest.fail("required component missing: redis-server")
        pytest.skip("component missing: redis-server (run scripts/setup.sh)")
    block = next(b for b in SHELL_BLOCKS if "bash scripts/run.sh --help" in b)
    env = clean_env()
    env.update(TARVO_DEMO_PYTHON=sys.executable, TARVO_FLAGS_DRY_RUN_OUTPUT_DIR=str(tmp_path),
               TMPDIR=str(tmp_path))
    done = run_child(["bash", "-euc", block], timeout=270, cwd=ROOT, env=env)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    out = done.stdout.splitlines()
    summaries = [l.split()[0] for l in out if l.startswith("episodes=")]
    assert summaries == ["episodes=20", "episodes=5"], done.stdout[-3000:]
    dry_run = out.index(f"Dry run: job description written to {tmp_path / 'output.json'}")
    assert (tmp_path / "output.json").is_file()
    usage = next(i for i, l in enumerate(out) if l.startswith("usage: "))  # the help comes last
    assert usage > dry_run
    assert any(l.lstrip().startswith("--verbose") for l in out[usage:])
