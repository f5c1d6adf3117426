"""The local demo end to end, as a user meets it: episodes over a private redis-server, the output
split between stdout and the log, the dry run, Ctrl-C from a terminal, a Redis restart and stall
in the middle of a run, and a simulator that dies."""
import contextlib
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import psutil
import pytest
import redis
from gymnasium import spaces as gym_spaces

from testkit import (PY_ROOT, ROOT, SANITIZED, free_port, redis_server_exe, run, run_child,
                     wait_until)

TRAIN = ROOT / "python" / "tarvo_core" / "examples" / "demo" / "train.py"
EPISODE = re.compile(r"^episode=(\d+) steps=(\d+) reward=(-?[\d.]+) success=(True|False)$")
SUMMARY = re.compile(r"^episodes=(\d+) steps=(\d+) steps/s=([\d.]+) mean_reward=(-?[\d.]+) "
                     r"success=(\d+)% restarted=(\d+) interrupted=(\d+)$")
RUN, MIDDLE = 150, 75  # faults come in the middle of a run of RUN episodes
# A run that a stop signal ends: long enough that the demo, which writes ahead of the test's
# reading, is still running when the signal comes, however loaded the machine. The tables of
# stop signals and the dead simulator's test act once UNDER_WAY episodes have been read: the run
# is in its loop, and nothing of it depends on how many episodes it has done.
STOPPED_RUN = 100_000
UNDER_WAY = 5
SIM_DEAD_BOUND_S = 5.0  # a dead simulator ends the run within this
TITLES = ("INIT SYSTEM", "INIT AGENT", "INIT DISTRIBUTED CLUSTER", "INIT SIMULATOR",
          "INIT HISTORIAN", "INIT TRAINER")


def demo_env(redis, tmp_path):
    env = dict(os.environ, REDIS_URL=redis, PYTHONPATH=str(PY_ROOT),
               TARVO_FLAGS_DRY_RUN_OUTPUT_DIR=str(tmp_path / "dry"), TMPDIR=str(tmp_path))
    for name in ("TARVO_FLAGS_DRY_RUN_ENABLED", "GRPC_VERBOSITY", "TARVO_LOG_LEVEL", "RUN_ID"):
        env.pop(name, None)
    return env


# Every wait for a run is shorter than pytest's time-out (120 s), so that a run that does not end
# fails the test with what it wrote instead of losing it.
RUN_WAIT_S = 90


def run_demo(redis, tmp_path, *args, env=None):
    try:
        return subprocess.run([sys.executable, str(TRAIN), *args],
                              env={**demo_env(redis, tmp_path), **(env or {})},
                              capture_output=True, text=True, timeout=RUN_WAIT_S, cwd=tmp_path)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the demo had not ended after {RUN_WAIT_S} s: {e.stdout!r} {e.stderr!r}")


def start_demo(redis, tmp_path, *args):
    """The demo as a terminal runs it: the leader of its own process group."""
    return subprocess.Popen([sys.executable, str(TRAIN), *args], env=demo_env(redis, tmp_path),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=tmp_path, start_new_session=True)


def read_episodes(proc, count, timeout=RUN_WAIT_S):
    """Reads stdout until `count` episode lines came; returns the lines read. A run that has not
    written them within `timeout` is ended (its group killed) and fails the test with its
    output."""
    lines = []
    watchdog = threading.Timer(timeout, end_the_group, (proc,))
    watchdog.start()
    try:
        while sum(1 for l in lines if EPISODE.match(l)) < count:
            line = proc.stdout.readline()
            if not line:
                lines, err = finish(proc, lines, timeout=30)
                pytest.fail(f"the run ended early, or wrote too few episodes within {timeout} s "
                            f"(exit code {proc.returncode}): {lines} {err}")
            lines.append(line.rstrip("\n"))
    finally:
        watchdog.cancel()
    return lines


def finish(proc, lines, timeout=RUN_WAIT_S):
    """The rest of the run's output, to its end: stdout through the same buffered reader that
    read_episodes used (communicate() reads the pipe itself and would miss what that reader holds
    already), stderr too, each on a thread of its own. A run that has not ended within `timeout`
    (its output closed, its process gone) is ended (its group killed) and fails the test with
    what it wrote."""
    out, err = [], []
    readers = [threading.Thread(target=lambda: out.append(proc.stdout.read()), daemon=True),
               threading.Thread(target=lambda: err.append(proc.stderr.read()), daemon=True)]
    for reader in readers:
        reader.start()
    deadline = time.monotonic() + timeout
    for reader in readers:
        reader.join(max(0.0, deadline - time.monotonic()))
    try:
        proc.wait(max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        pass
    ended = proc.poll() is not None and not any(r.is_alive() for r in readers)
    if not ended:
        left = what_is_left(proc)
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        for reader in readers:
            reader.join(10)
    lines, err = lines + "".join(out).splitlines(), "".join(err)
    if not ended:
        pytest.fail(f"the run had not ended after {timeout} s: {lines} {err}\n"
                    f"what was left of it:\n{left}")
    return lines, err


PY_SPY = Path(sys.executable).parent / "py-spy"
# A shell's or a program's own stack, where no interpreter's can be had.
GDB = shutil.which("gdb")


def proc_file(pid, name):
    """/proc/PID/NAME, or why it could not be read."""
    try:
        return Path(f"/proc/{pid}/{name}").read_text(errors="replace")
    except OSError as e:
        return f"({e.strerror})"


def what_is_left(proc):
    """Each process still left of a run that has not ended (the descendants of `proc`, and the
    members of its group and of its session): its pid, command line, state, wait channel,
    caught and blocked signals, and a stack (py-spy's for an interpreter, else gdb's, else the
    kernel's where it can be read), so that a hang names its cause."""
    pids = set()
    with contextlib.suppress(psutil.Error):
        pids.update(p.pid for p in psutil.Process(proc.pid).children(recursive=True))
    for p in psutil.process_iter():
        with contextlib.suppress(psutil.Error, OSError):
            if os.getpgid(p.pid) == proc.pid or os.getsid(p.pid) == proc.pid:
                pids.add(p.pid)
    report = []
    for pid in sorted(pids):
        status = dict(line.split(":", 1) for line in proc_file(pid, "status").splitlines()
                      if ":" in line)
        cmdline = proc_file(pid, "cmdline").replace("\0", " ").strip()
        signals = " ".join(f"{k}={status.get(k, '?').strip()}" for k in ("SigCgt", "SigBlk"))
        report.append(f"pid {pid} [{status.get('State', '?').strip()}] "
                      f"wchan={proc_file(pid, 'wchan')} {signals}: {cmdline}")
        stack = None
        python = "python" in cmdline.split(" ", 1)[0]
        for tool in ([str(PY_SPY), "dump", "--pid", str(pid)] if python and PY_SPY.exists()
                     else None,
                     [GDB, "-batch", "-nx", "-p", str(pid), "-ex", "bt"] if GDB else None):
            if tool and not stack:
                with contextlib.suppress(OSError, subprocess.SubprocessError):
                    stack = subprocess.run(tool, capture_output=True, text=True, timeout=20,
                                           stdin=subprocess.DEVNULL).stdout
        report.append("  " + (stack or proc_file(pid, "stack")).rstrip().replace("\n", "\n  "))
    return "\n".join(report) or "(nothing)"


def check_summary(lines):
    """The summary agrees with the episode lines: completed episodes once each, in order, and
    nothing else counted. Returns the summary's numbers."""
    done = [EPISODE.match(l) for l in lines if EPISODE.match(l)]
    m = SUMMARY.match(lines[-1])
    assert m, lines[-1]
    episodes, steps, _, mean_reward, success, restarted, interrupted = m.groups()
    assert [int(d[1]) for d in done] == list(range(1, len(done) + 1))
    assert int(episodes) == len(done)
    assert int(steps) == sum(int(d[2]) for d in done)
    if done:
        assert float(mean_reward) == pytest.approx(
            sum(float(d[3]) for d in done) / len(done), abs=1e-3)
        assert int(success) == round(100 * sum(d[4] == "True" for d in done) / len(done))
    assert int(restarted) == sum(1 for l in lines if re.match(r"^episode=\d+ restarted: ", l))
    assert int(interrupted) == sum(1 for l in lines if re.match(r"^episode=\d+ steps=\d+ "
                                                              r"interrupted$", l))
    return {"episodes": int(episodes), "restarted": int(restarted),
            "interrupted": int(interrupted)}


def log_file(err):
    m = re.match(r"^log: (.+)$", err.splitlines()[0])
    assert m, err
    return Path(m[1]).read_text()


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


@pytest.mark.parametrize("verbose", [False, True], ids=["log file", "verbose"])
def test_episodes_and_where_the_output_goes(private_redis, tmp_path, verbose):
    done = run_demo(private_redis.url, tmp_path, "--episodes", "3", "--seed", "1",
                    *(["--verbose"] if verbose else []))
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert len(lines) == 4 and all(EPISODE.match(l) for l in lines[:3]), lines
    summary = check_summary(lines)
    assert summary == {"episodes": 3, "restarted": 0, "interrupted": 0}
    assert lines[-1].split()[4] == "success=100%"  # the controller reaches every target
    if verbose:
        log = done.stderr
        assert not done.stderr.startswith("log: ")
    else:
        log = log_file(done.stderr)
        (only,) = done.stderr.splitlines()  # nothing but the log's name
        assert only.startswith(f"log: {tmp_path}/tarvo-demo-") and only.endswith(".log")
    for title in TITLES:
        assert f" {title} " in log
    assert "Trainer: initialized" in log
    assert "STDOUT: Serving ReachSim on 127.0.0.1:" in log  # the simulator's own output
    assert "Got goaway" not in done.stderr and "chttp2" not in done.stderr


@pytest.mark.parametrize("env, name", [({}, r"demo-[0-9a-f]{8}"), ({"RUN_ID": "my-run"}, "my-run"),
                                       ({"run_id": "lower"}, "lower")])
def test_the_run_is_named(private_redis, tmp_path, env, name):
    """A run the environment names keeps that name; any other gets a demo name of its own."""
    done = run_demo(private_redis.url, tmp_path, "--episodes", "1", env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    shown = re.findall(r"Run ID +: (\S+)$", log_file(done.stderr), re.M)
    assert len(shown) == 1 and re.fullmatch(name, shown[0]), shown


def test_the_same_seed_gives_the_same_run(private_redis, tmp_path):
    runs = [run_demo(private_redis.url, tmp_path, "--episodes", "3", "--seed", "7")
            for _ in range(2)]
    assert all(r.returncode == 0 for r in runs)
    first, second = ([l for l in r.stdout.splitlines() if EPISODE.match(l)] for r in runs)
    assert first == second


def test_help_says_what_the_demo_is(tmp_path):
    done = subprocess.run([sys.executable, str(TRAIN), "--help"], capture_output=True, text=True,
                          env=demo_env("", tmp_path), timeout=60)
    assert done.returncode == 0
    text = " ".join(done.stdout.split()).lower()
    for phrase in ("local run of the tarvo_core runtime", "scripted controller",
                   "`update_model`", "remote policy service", "a trainer's `train`",
                   "redis_url"):
        assert phrase in text
    for option in ("--episodes N", "--seed S", "--port P", "--dry-run", "--verbose"):
        line = next(l for l in done.stdout.splitlines() if l.strip().startswith(option))
        assert len(line.strip()) > len(option) + 10, line  # each option has its help text


def test_the_demo_simulator():
    """The simulator the demo serves: sensors `position`, `target`, `distance`; action
    Box(-1, 1, (1,)); an episode that never reaches its target ends at step 200, however many
    steps its settings ask for; its seed decides its targets."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("demo_sim_server",
                                                  TRAIN.parent / "sim" / "server.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)

    def targets(seed):
        sim = module.ReachSim()
        run(sim.make("env", {"seed": seed}))
        return [float(run(sim.reset())[0]["target"][0]) for _ in range(3)]

    sim = module.ReachSim()
    run(sim.make("env", {"max_steps": 500, "seed": 1}))
    assert sorted(run(sim.sensor_space_info()).spaces) == ["distance", "position", "target"]
    assert run(sim.action_space_info()) == gym_spaces.Box(-1.0, 1.0, (1,), np.float32)
    run(sim.reset())
    ends = [run(sim.step(np.zeros(1, np.float32)))[2:4] for _ in range(200)]
    assert ends == [(False, False)] * 199 + [(False, True)]
    assert targets(3) == targets(3) != targets(4)


LOADED = """
import importlib.util, sys
spec = importlib.util.spec_from_file_location("loaded", sys.argv[1])
spec.loader.exec_module(importlib.util.module_from_spec(spec))
print(" ".join(sorted(m for m in sys.modules if m.split(".")[0] in sys.argv[2:])))
"""
# Heavy packages that neither the demo nor its simulator uses: they load when first used, not
# with the modules that merely could use them.
UNUSED = ("docker", "aiohttp", "rich", "kubernetes", "yaml", "requests", "paho")


@pytest.mark.parametrize("script", [TRAIN, TRAIN.parent / "sim" / "server.py"],
                         ids=["trainer", "simulator"])
def test_what_the_demo_loads(tmp_path, script):
    done = subprocess.run([sys.executable, "-c", LOADED, str(script), *UNUSED],
                          capture_output=True, text=True, env=demo_env("", tmp_path), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == []


@pytest.mark.parametrize("args, message", [
    (["--episodes", "-1"], "--episodes must be 0 or more"),
    (["--port", "70000"], "--port must be from 1 to 65535"),
])
def test_bad_options(private_redis, tmp_path, args, message):
    done = run_demo(private_redis.url, tmp_path, *args)
    assert done.returncode == 2 and message in done.stderr


def test_dry_run_writes_the_job_and_exits(private_redis, tmp_path):
    done = run_demo(private_redis.url, tmp_path, "--episodes", "3", "--dry-run")
    assert done.returncode == 0, done.stderr[-3000:]
    path = tmp_path / "dry" / "output.json"
    assert f"Dry run: job description written to {path}" in done.stdout
    job = json.loads(path.read_text())
    assert job["agent"]["name"] == "reach-agent" and job["flags"]["dry_run_enabled"] is False
    assert "episode=" not in done.stdout


def test_ctrl_c_to_the_process_group(private_redis, tmp_path):
    """A terminal's Ctrl-C signals the whole foreground group; the simulator has a session of its
    own, so only the trainer sees it: it ends the step, stops the simulator, reports, exits 0."""
    port = free_port()
    proc = start_demo(private_redis.url, tmp_path, "--episodes", str(STOPPED_RUN), "--port",
                      str(port))
    lines = read_episodes(proc, MIDDLE)
    sim = [c for c in psutil.Process(proc.pid).children() if "server.py" in " ".join(c.cmdline())]
    assert len(sim) == 1 and os.getsid(sim[0].pid) != os.getsid(proc.pid)
    os.killpg(proc.pid, signal.SIGINT)
    lines, err = finish(proc, lines)
    assert proc.returncode == 0, err
    summary = check_summary(lines)
    assert MIDDLE <= summary["episodes"] < STOPPED_RUN and summary["interrupted"] <= 1
    interrupted = [l for l in lines if l.endswith(" interrupted")]
    if interrupted:  # the unfinished episode is the one after the last completed one
        assert interrupted[0].startswith(f"episode={summary['episodes'] + 1} ")
    assert not sim[0].is_running() and not listening(port)
    assert err.splitlines()[1:] == [], err  # nothing but the log's name


@pytest.mark.parametrize("moment", ["while loading", "during start-up"])
def test_ctrl_c_before_the_first_episode(private_redis, tmp_path, moment):
    """Ctrl-C before any episode ran stops the run at once: no traceback from the import or the
    start-up step it hit, nothing left running, the empty summary, exit 0."""
    port = free_port()
    proc = start_demo(private_redis.url, tmp_path, "--episodes", str(RUN), "--port", str(port))
    if moment == "while loading":
        time.sleep(0.3)  # loading the modules takes longer than this
    else:
        assert proc.stderr.readline().startswith("log: ")  # written once the modules are loaded
    os.killpg(proc.pid, signal.SIGINT)
    lines, err = finish(proc, [], timeout=60)
    assert proc.returncode == 0, err
    assert len(lines) == 1 and check_summary(lines) == {
        "episodes": 0, "restarted": 0, "interrupted": 0}, lines
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
    assert not listening(port)


RUN_SH = ["bash", str(ROOT / "scripts" / "run.sh")]


def run_sh_env(tmp_path, env=None):
    """The environment of the main job's script on this interpreter (the tree on PYTHONPATH),
    TMPDIR the test's."""
    redis_server_exe()
    env = {**demo_env("", tmp_path), "TARVO_DEMO_PYTHON": sys.executable, **(env or {})}
    env.pop("REDIS_URL")
    return env


def run_sh(tmp_path, *args, env=None):
    """The main job's script, the leader of its own process group as a terminal starts it."""
    return subprocess.Popen([*RUN_SH, *args], env=run_sh_env(tmp_path, env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=tmp_path, start_new_session=True)


def role(p):
    """What a process of the run is: the supervisor's keeper, the supervisor, the simulator, the
    demo, or its name."""
    cmdline = p.cmdline()
    if "--keep" in cmdline:
        return "keeper"
    return next((n for n in ("supervise.py", "server.py", "train.py") if n in " ".join(cmdline)),
                p.name())


def the_run(proc):
    """The script's processes: its supervisor and the supervisor's keeper, the redis-server, the
    demo and the demo's simulator."""
    procs = psutil.Process(proc.pid).children(recursive=True)
    names = sorted(role(p) for p in procs)
    assert names == ["keeper", "redis-server", "server.py", "supervise.py", "train.py"], names
    return procs


def stop_handlers_in_place(pid):
    """Whether the kernel shows SIGHUP and SIGTERM caught by the process: for the script, that
    its first line has run."""
    with contextlib.suppress(FileNotFoundError):
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("SigCgt:"):
                return int(line.split()[1], 16) & 0x4001 == 0x4001
    return False


def demo_errors(err):
    """The lines of stderr other than the name of the log."""
    return [l for l in err.splitlines() if not re.match(r"^log: .*tarvo-demo-\w+\.log$", l)]


def send(proc, plan, to_group):
    """Sends the signals of `plan` (a number in it: a pause of that many seconds) to the process
    or to its group."""
    for step in plan:
        if isinstance(step, float):
            time.sleep(step)
        elif to_group:
            os.killpg(proc.pid, step)
        else:
            proc.send_signal(step)


def end_the_group(proc):
    """The script's group killed if the script is still running (a test that failed midway)."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def ends_within(proc, seconds):
    """Whether the script ends within `seconds`."""
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        return False
    return True


def running(p):
    """Whether the process runs (a zombie, which waits only for its parent to read its status,
    does not)."""
    with contextlib.suppress(psutil.NoSuchProcess):
        return p.status() != psutil.STATUS_ZOMBIE
    return False


def left_of_the_run(tmp_path, procs):
    """What a run left: processes still running 3 s after it ended, and files in its TMPDIR other
    than the log."""
    wait_until(lambda: not any(running(p) for p in procs), 3)
    alive = [p for p in procs if running(p)]
    for p in alive:
        with contextlib.suppress(psutil.NoSuchProcess):
            p.kill()
    files = [p.name for p in tmp_path.iterdir() if not re.fullmatch(r"tarvo-demo-\w+\.log", p.name)]
    return [p.pid for p in alive], files


INT, TERM, HUP = signal.SIGINT, signal.SIGTERM, signal.SIGHUP


@pytest.mark.parametrize("plan, to_group", [
    ((INT,), True), ((TERM,), False), ((TERM,), True), ((INT, 0.1, INT), True),
    ((INT, 0.3, INT), True), ((HUP,), False), ((HUP,), True)],
    ids=["ctrl-c", "kill", "kill the group", "ctrl-c twice 0.1 s apart",
         "ctrl-c twice 0.3 s apart", "hang-up", "hang-up to the group"])
def test_stop_signals_under_run_sh(tmp_path, plan, to_group):
    """The main job's script hands each stop signal, whether sent to it or to its group, to the
    demo once; the demo ends the step and reports, and the script stops its redis-server, removes
    its folder and exits with the demo's code 0. Nothing of the run is left."""
    proc = run_sh(tmp_path, "--episodes", str(STOPPED_RUN))
    procs = []
    try:
        lines = read_episodes(proc, UNDER_WAY)
        procs = the_run(proc)
        send(proc, plan, to_group)
        lines, err = finish(proc, lines)
    finally:
        end_the_group(proc)
        alive, files = left_of_the_run(tmp_path, procs)
    assert proc.returncode == 0, err
    summary = check_summary(lines)
    assert UNDER_WAY <= summary["episodes"] < STOPPED_RUN and summary["interrupted"] <= 1
    assert err.splitlines()[1:] == [], err
    assert alive == [] and files == []


def test_two_ctrl_cs_under_run_sh_with_its_redis_stalled(tmp_path):
    """The script's redis-server stalls (SIGSTOP, never resumed) and two Ctrl-Cs follow: the
    second cuts the demo's waits short, and the script's stop of the stalled server does not
    wait for it either. 5 s is a hang bound: a stop that waits out the server's grace (10 s)
    breaks it."""
    proc = run_sh(tmp_path, "--episodes", str(STOPPED_RUN))
    procs = []
    try:
        lines = read_episodes(proc, UNDER_WAY)
        procs = the_run(proc)
        next(p for p in procs if role(p) == "redis-server").suspend()
        send(proc, (INT, 0.2, INT), True)
        ended = ends_within(proc, 5)
        lines, err = finish(proc, lines)
    finally:
        end_the_group(proc)
        alive, files = left_of_the_run(tmp_path, procs)
    assert ended, err
    assert proc.returncode == 0, err
    assert check_summary(lines)["interrupted"] <= 1
    assert alive == [] and files == []


# Moments after the script's first line, in seconds: its helpers, the server's start, the demo's
# start and its handlers, the modules loading, the run's start-up, the first episodes.
MOMENTS = (0.0, 0.002, 0.005, 0.01, 0.02, 0.04, 0.07, 0.1, 0.15, 0.2, 0.3, 0.45, 0.6, 0.8, 1.0,
           1.3, 1.7, 2.2)


STOP_KINDS = [(INT, True, "ctrl-c"), (TERM, True, "kill the group"), (TERM, False, "kill"),
              (HUP, False, "hang-up")]


def start_table():
    """Every kind of stop signal at every moment. Under the sanitizer, where a run costs half as
    much again, each moment is taken once, by the kinds in turn: every moment and every kind
    still meet the sanitized modules, and each pair of them runs in the ordinary suite. Each kind
    is a group of its own for the parallel workers: the table is long, and its runs share
    nothing."""
    return [pytest.param(sig, to_group, moment, id=f"{name}-{moment}",
                         marks=pytest.mark.xdist_group(f"demo start, {name}"))
            for j, (sig, to_group, name) in enumerate(STOP_KINDS)
            for i, moment in enumerate(MOMENTS)
            if not SANITIZED or j == i % len(STOP_KINDS)]


@pytest.mark.parametrize("sig, to_group, moment", start_table())
def test_a_stop_signal_at_any_moment_of_the_start(tmp_path, sig, to_group, moment):
    """A stop signal at any moment from the script's first line on (while its helpers run, the
    server starts, the demo starts and loads, the run starts up, the first episodes run) gives
    the empty or a partial summary, no traceback, exit 0, and leaves nothing."""
    proc = run_sh(tmp_path, "--episodes", str(STOPPED_RUN))
    procs = []
    try:
        assert wait_until(lambda: stop_handlers_in_place(proc.pid), 30)
        time.sleep(moment)
        with contextlib.suppress(psutil.NoSuchProcess):
            procs = psutil.Process(proc.pid).children(recursive=True)
        send(proc, (sig,), to_group)
        lines, err = finish(proc, [])
    finally:
        end_the_group(proc)
        alive, files = left_of_the_run(tmp_path, procs)
    assert proc.returncode == 0, (lines, err)
    assert lines and check_summary(lines)["episodes"] < STOPPED_RUN, lines
    assert demo_errors(err) == [], err
    assert alive == [] and files == []


def stand_in_python(tmp_path, first, script):
    """An interpreter for the script (TARVO_DEMO_PYTHON) whose first run with `first` as its
    first argument runs the shell `script` instead ($REAL the real interpreter); MARKER exists
    once that run has begun."""
    marker, python = tmp_path / "first-run", tmp_path / "python"
    python.write_text(
        "#!/bin/sh\n"
        f"MARKER={shlex.quote(str(marker))} REAL={shlex.quote(sys.executable)}\n"
        f'if [ "$1" = {first} ] && [ ! -e "$MARKER" ]; then\n'
        '  touch "$MARKER"\n'
        f"{script}"
        "fi\n"
        'exec "$REAL" "$@"\n')
    python.chmod(0o755)
    return python, marker


@pytest.mark.parametrize("helper, sig, to_group", [
    ("runs", INT, True), ("runs", TERM, True), ("runs", HUP, False),
    ("has closed its output", INT, True)],
    ids=["ctrl-c", "kill the group", "hang-up", "ctrl-c, its output closed"])
def test_a_stop_signal_while_a_helper_runs(tmp_path, helper, sig, to_group):
    """A stop signal that comes while one of the script's helpers runs (here the one that finds
    the demo, which takes a while) neither ends that helper nor is lost: the helper finishes, and
    the run stops before its first episode, with the empty summary and exit 0. So too once the
    helper has closed its output but has not yet exited."""
    python, marker = stand_in_python(
        tmp_path, "-c", '  "$REAL" "$@"\n' + ('  exec >&-\n' if helper != "runs" else "")
        + '  touch "$MARKER-ready"\n  sleep 2\n  exit 0\n')
    ready = Path(f"{marker}-ready")
    proc = run_sh(tmp_path, "--episodes", "3", env={"TARVO_DEMO_PYTHON": str(python)})
    try:
        assert wait_until(ready.exists, 30)
        send(proc, (sig,), to_group)
        lines, err = finish(proc, [])
    finally:
        end_the_group(proc)
    assert proc.returncode == 0, (lines, err)
    assert lines and check_summary(lines)["episodes"] == 0, lines
    assert demo_errors(err) == [], err


def test_a_stop_signal_that_ends_the_supervisors_start(tmp_path_factory, tmp_path):
    """A stop signal to the group in the instant before the script's supervisor leaves it ends
    that start; the supervisor is started again, and the signal is the demo's: the empty summary,
    exit 0. Here the setsid on the PATH sends SIGTERM to the group on its first run, and is ended
    by it, as such a signal would end it."""
    shims = tmp_path_factory.mktemp("shims")
    marker, shim = shims / "first-run", shims / "setsid"
    shim.write_text(
        f"#!{sys.executable}\n"
        "import os, pathlib, signal, sys\n"
        f"marker = pathlib.Path({str(marker)!r})\n"
        "if not marker.exists():\n"
        "    marker.touch()\n"
        "    signal.signal(signal.SIGTERM, signal.SIG_DFL)\n"
        "    os.killpg(0, signal.SIGTERM)\n"
        f"os.execv({shutil.which('setsid')!r}, ['setsid', *sys.argv[1:]])\n")
    shim.chmod(0o755)
    proc = run_sh(tmp_path, "--episodes", "3", env={"PATH": f"{shims}:{os.environ['PATH']}"})
    lines, err = finish(proc, [])
    assert marker.exists()
    assert proc.returncode == 0, (lines, err)
    assert lines and check_summary(lines)["episodes"] == 0, lines
    assert demo_errors(err) == [], err


def test_an_interpreter_found_by_a_shell_script(tmp_path_factory, tmp_path):
    """`python3` on the PATH a shell script that looks the interpreter up before it runs it, its
    shells waiting for children of their own (as a version manager's shim does): it runs outside
    the script's session, where no stop signal sent to the script's group reaches it, and
    Ctrl-Cs flooding the group meanwhile stop the run before its first episode: the empty
    summary, exit 0."""
    shims = tmp_path_factory.mktemp("shims")
    looking, found, shim = shims / "looking", shims / "found", shims / "python3"
    shim.write_text(
        "#!/bin/bash\n"
        f"echo $$ > {shlex.quote(str(looking))}\n"
        "for i in $(seq 300); do v=$(echo $i); done\n"
        f"touch {shlex.quote(str(found))}\n"
        f'exec {shlex.quote(sys.executable)} "$@"\n')
    shim.chmod(0o755)
    proc = run_sh(tmp_path, "--episodes", str(STOPPED_RUN),
                  env={"PATH": f"{shims}:{os.environ['PATH']}"})
    sessions = None
    try:
        assert wait_until(lambda: looking.exists() and looking.read_text().endswith("\n"), 30)
        pid = int(looking.read_text())
        with contextlib.suppress(ProcessLookupError):
            sessions = (os.getsid(pid), os.getsid(proc.pid))
        end = time.monotonic() + 30
        while not found.exists() and time.monotonic() < end and proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                send(proc, (INT,), True)
            time.sleep(0.0005)
        lines, err = finish(proc, [], timeout=60)
    finally:
        end_the_group(proc)
    assert sessions is not None and sessions[0] != sessions[1], sessions
    assert proc.returncode == 0, (lines, err)
    assert lines and check_summary(lines)["episodes"] == 0, lines
    assert demo_errors(err) == [], err


@pytest.mark.parametrize("to_group", [False, True], ids=["the script", "its group"])
def test_a_flood_of_ctrl_cs_from_the_start(tmp_path, to_group):
    """Ctrl-Cs as fast as a loop with the shortest sleep sends them (some 15,000 a second), for
    1.5 s from the script's first line on, to the script or to its group, through its start, the
    demo's and the first episodes: the run stops, with a summary, no traceback and exit 0, and
    leaves nothing. A shell whose traps run functions nests them until it crashes, and one that
    waits for a child can hang for ever on one such signal."""
    proc = run_sh(tmp_path, "--episodes", str(STOPPED_RUN))
    procs = []
    try:
        assert wait_until(lambda: stop_handlers_in_place(proc.pid), 30)
        end, looked = time.monotonic() + 1.5, 0.0
        while (now := time.monotonic()) < end and proc.poll() is None:
            if now - looked > 0.02:  # the run's processes, for what it may leave
                looked = now
                with contextlib.suppress(psutil.NoSuchProcess):
                    procs += psutil.Process(proc.pid).children(recursive=True)
            with contextlib.suppress(ProcessLookupError):
                send(proc, (INT,), to_group)
            time.sleep(0.00001)
        lines, err = finish(proc, [], timeout=60)
    finally:
        end_the_group(proc)
        alive, files = left_of_the_run(tmp_path, set(procs))
    assert proc.returncode == 0, (lines, err)
    assert lines and check_summary(lines)["episodes"] < STOPPED_RUN, lines
    assert demo_errors(err) == [], err
    assert alive == [] and files == []


def test_a_terminal_that_closes(tmp_path):
    """The main job on a terminal that closes: the hang-up (SIGHUP to the script) stops the run,
    and the output gone (EIO) is no failure: exit 0, nothing in the log but the stop."""
    master, slave = os.openpty()
    # The script leads a session whose controlling terminal is the pty, as a terminal's shell.
    ctty = "import fcntl, os, sys, termios; fcntl.ioctl(0, termios.TIOCSCTTY, 0); " \
           "os.execvp(sys.argv[1], sys.argv[1:])"
    try:
        proc = subprocess.Popen([sys.executable, "-c", ctty, *RUN_SH, "--episodes",
                                 str(STOPPED_RUN)], env=run_sh_env(tmp_path), cwd=tmp_path,
                                stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    finally:
        os.close(slave)
    shown, procs, ended = b"", [], False
    try:
        deadline = time.monotonic() + RUN_WAIT_S
        while shown.count(b"success=") < 3:
            readable, _, _ = select.select([master], [], [], max(0, deadline - time.monotonic()))
            assert readable, f"fewer than 3 episodes within {RUN_WAIT_S} s: {shown}"
            shown += os.read(master, 4096)
        procs = the_run(proc)
    finally:
        os.close(master)  # the terminal closes
        try:
            ended = ends_within(proc, RUN_WAIT_S)
        finally:
            end_the_group(proc)
    alive, files = left_of_the_run(tmp_path, procs)
    assert ended, f"the run had not ended {RUN_WAIT_S} s after its terminal closed: {shown}"
    [log] = tmp_path.glob("tarvo-demo-*.log")
    log = log.read_text()
    assert proc.returncode == 0, log
    # The hang-up and the closed output race: whichever the demo sees first stops the run.
    assert "Stop requested" in log or "The output has closed" in log, log
    assert "The run failed" not in log and "Traceback" not in log, log
    assert alive == [] and files == []


def test_what_the_main_job_starts(tmp_path):
    """The main job's script starts a private redis-server (on loopback, no persistence, its
    folder in the temporary directory) and exports its address to the demo; the server, the
    demo, the demo's simulator and the supervisor's keeper each run in a session of their own."""
    proc = run_sh(tmp_path, "--episodes", str(STOPPED_RUN))
    procs = []
    try:
        lines = read_episodes(proc, UNDER_WAY)
        procs = the_run(proc)
        by_role = {role(p): p for p in procs}
        server = by_role["redis-server"]
        [address] = [c.laddr for c in server.net_connections("tcp")
                     if c.status == psutil.CONN_LISTEN]
        client = redis.Redis(host="127.0.0.1", port=address.port, decode_responses=True)
        try:
            config = {k: v for name in ("save", "appendonly", "dir")
                      for k, v in client.config_get(name).items()}
        finally:
            client.close()
        environ = by_role["train.py"].environ()
        sessions = {r: os.getsid(by_role[r].pid)
                    for r in ("redis-server", "train.py", "server.py", "keeper")}
        script_session = os.getsid(proc.pid)
        os.killpg(proc.pid, signal.SIGINT)
        lines, err = finish(proc, lines)
    finally:
        end_the_group(proc)
        alive, files = left_of_the_run(tmp_path, procs)
    assert address.ip == "127.0.0.1"
    assert environ["REDIS_URL"] == f"redis://127.0.0.1:{address.port}/0", environ["REDIS_URL"]
    assert (config["save"], config["appendonly"]) == ("", "no"), config
    folder = Path(config["dir"])
    assert folder.parent.resolve() == tmp_path.resolve(), folder
    assert folder.name.startswith("tarvo-demo-redis-"), folder
    assert len(set(sessions.values())) == 4 and script_session not in sessions.values(), sessions
    assert proc.returncode == 0, err
    check_summary(lines)
    assert alive == [] and files == []


def test_a_reader_that_goes_away(tmp_path):
    """The main job's output piped to a reader that stops reading and closes the pipe (as
    `| head` does): the output gone is a stop like a Ctrl-C, not a failure: exit 0, the log
    saying why the run stopped, nothing of the run left."""
    proc = run_sh(tmp_path, "--episodes", str(STOPPED_RUN))
    procs, ended = [], False
    try:
        read_episodes(proc, UNDER_WAY)
        procs = the_run(proc)
        proc.stdout.close()  # the reader gone
        ended = ends_within(proc, RUN_WAIT_S)
    finally:
        end_the_group(proc)
        err = proc.stderr.read()
        proc.stderr.close()
        alive, files = left_of_the_run(tmp_path, procs)
    assert ended, f"the run had not ended {RUN_WAIT_S} s after its reader went away: {err}"
    [log] = tmp_path.glob("tarvo-demo-*.log")
    log = log.read_text()
    assert proc.returncode == 0, (err, log)
    assert demo_errors(err) == [], err
    assert "The output has closed" in log, log
    assert "The run failed" not in log and "Traceback" not in log, log
    assert alive == [] and files == []


@pytest.mark.parametrize("to_group", [False, True], ids=["the script", "its group"])
def test_a_killed_script_takes_its_run_with_it(tmp_path, to_group):
    """SIGKILL of the script (or of its group, as `timeout -s KILL` or a job runner's hard stop
    sends) ends its redis-server and its demo (and so the demo's simulator) within seconds. The
    Redis folder it could not remove is removed by the next run; folders of a live run, of
    another naming or of another kind are left alone."""
    proc = run_sh(tmp_path, "--episodes", str(STOPPED_RUN))
    procs, alive = [], []
    try:
        read_episodes(proc, 3)
        procs = the_run(proc)
        if to_group:
            os.killpg(proc.pid, signal.SIGKILL)
        else:
            proc.kill()
        proc.wait()
        _, alive = psutil.wait_procs(procs, timeout=5)
    finally:
        proc.stdout.close()
        proc.stderr.close()
        left_of_the_run(tmp_path, procs)
    assert [p.pid for p in alive] == []
    [dead] = tmp_path.glob("tarvo-demo-redis-*")
    ns = re.sub(r"\D", "", os.readlink("/proc/self/ns/pid"))
    started = Path("/proc/self/stat").read_text().rpartition(")")[2].split()[19]
    keep = [tmp_path / f"tarvo-demo-redis-{ns}.{os.getpid()}.{started}.AbCdEf",  # alive: this test
            tmp_path / "tarvo-demo-redis-AbCdEf",  # another naming
            tmp_path / f"tarvo-demo-redis-{int(ns) + 1}.1.1.AbCdEf"]  # another pid namespace
    for d in keep:
        d.mkdir()
    a_file = tmp_path / f"tarvo-demo-redis-{ns}.999999999.1.AbCdEf"
    a_file.touch()
    again = run_sh(tmp_path, "--episodes", "1")
    lines, err = finish(again, [])
    assert again.returncode == 0, err
    assert check_summary(lines)["episodes"] == 1
    assert not dead.exists()
    assert all(d.is_dir() for d in keep) and a_file.is_file()
    for d in keep:
        d.rmdir()
    a_file.unlink()


@pytest.mark.parametrize("victim", ["redis-server", "train.py", "supervise.py"])
def test_a_child_killed_from_outside(tmp_path, victim):
    """A child of the script killed from outside: the demo reports as for any stop (the server
    killed, then Ctrl-C) or is gone (the demo killed: the script exits with its status; the
    supervisor killed: the kernel ends the rest of the run, and the script says that it had no
    exit code to give), and the shell's report of the killed child ("line N: PID Killed ...")
    is not on stderr. A folder the killed supervisor could not remove is the next run's to
    remove."""
    proc = run_sh(tmp_path, "--episodes", str(STOPPED_RUN))
    procs = []
    try:
        lines = read_episodes(proc, 3)
        procs = the_run(proc)
        [target] = [p for p in procs if role(p) == victim]
        target.kill()
        if victim == "redis-server":
            time.sleep(1)
            os.killpg(proc.pid, signal.SIGINT)
        lines, err = finish(proc, lines)
    finally:
        end_the_group(proc)
        alive, files = left_of_the_run(tmp_path, procs)
    assert proc.returncode == {"redis-server": 0, "train.py": 128 + signal.SIGKILL,
                               "supervise.py": 1}[victim], err
    if victim == "redis-server":
        check_summary(lines)
    assert demo_errors(err) == (["run.sh: the supervisor ended without an exit code"]
                                if victim == "supervise.py" else []), err
    assert alive == []
    assert [re.sub(r"\..*", "", f) for f in files] == (
        ["tarvo-demo-redis-" + re.sub(r"\D", "", os.readlink("/proc/self/ns/pid"))]
        if victim == "supervise.py" else [])


@pytest.mark.parametrize("sig", [INT, TERM], ids=["ctrl-c", "kill the group"])
def test_a_stop_signal_during_the_scripts_clean_up(tmp_path_factory, tmp_path, sig):
    """A stop signal to the group while the script cleans up (a late second Ctrl-C) leaves the
    clean-up and the demo's exit code as they were. The redis-server on the PATH here says when
    it is asked to stop and takes a while to go, so the signal comes while the script waits for
    it; the folder is removed after."""
    shims = tmp_path_factory.mktemp("shims")
    stopping = shims / "stopping"
    shim = shims / "redis-server"
    shim.write_text(
        f"#!{sys.executable}\n"
        "import pathlib, signal, subprocess, sys, time\n"
        "server = None\n"
        "def stop(*_):\n"
        f"    pathlib.Path({str(stopping)!r}).touch()\n"
        "    time.sleep(1)\n"
        "    if server is not None:\n"
        "        server.terminate()\n"
        "        sys.exit(server.wait())\n"
        "    sys.exit(0)\n"
        "signal.signal(signal.SIGTERM, stop)\n"
        f"server = subprocess.Popen([{redis_server_exe()!r}, *sys.argv[1:]])\n"
        "sys.exit(server.wait())\n")
    shim.chmod(0o755)
    proc = run_sh(tmp_path, "--episodes", "1", env={"PATH": f"{shims}:{os.environ['PATH']}"})
    try:
        wait_until(lambda: stopping.exists() or proc.poll() is not None, RUN_WAIT_S)
        if not stopping.exists():
            lines, err = finish(proc, [], timeout=10)
            pytest.fail(f"the run did not stop its server (exit code {proc.returncode}): "
                        f"{lines} {err}")
        os.killpg(proc.pid, sig)
        lines, err = finish(proc, [])
    finally:
        end_the_group(proc)
    assert proc.returncode == 0, err
    assert check_summary(lines)["episodes"] == 1
    assert [p.name for p in tmp_path.iterdir() if not p.name.endswith(".log")] == []


# The demo gives a stream worker that does not stop this long to end before it cancels it (and as
# long to the simulator): a run that ends later after a second Ctrl-C waited for one of them.
# A bound that only such a wait breaks: with nothing waited for, the run ends in a fraction of it.
STOP_GRACE_S = 5.0


@pytest.mark.parametrize("gap, redis_stalls", [
    (0.05, False), (0.2, False), (0.4, False), ("repeated", False), (0.2, True),
    ("repeated", True)],
    ids=["0.05 s", "0.2 s", "0.4 s", "repeated", "0.2 s, Redis stalled",
         "repeated, Redis stalled"])
def test_a_second_ctrl_c_while_the_run_ends(private_redis, tmp_path, gap, redis_stalls):
    """A second Ctrl-C (or more, every 20 ms until the process is gone) that comes while the run
    stops or after it has reported changes nothing: exit 0, the summary, no traceback. With Redis
    stalled (and never resumed), the second cuts the stop's waits short: the run ends without
    waiting out the workers' or the simulator's grace, and nothing of it is left running."""
    proc = start_demo(private_redis.url, tmp_path, "--episodes", str(RUN))
    lines = read_episodes(proc, UNDER_WAY)
    procs = psutil.Process(proc.pid).children(recursive=True)
    if redis_stalls:
        private_redis.pause()
        time.sleep(0.5)  # the run's commands meet the stall
    os.killpg(proc.pid, signal.SIGINT)
    time.sleep(0.02 if gap == "repeated" else gap)
    second = time.monotonic()
    signals_until = second + (STOP_GRACE_S if gap == "repeated" else 0.0)
    while True:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGINT)
        if time.monotonic() >= signals_until or ends_within(proc, 0.02):
            break
    ended = ends_within(proc, max(0.0, second + STOP_GRACE_S - time.monotonic()))
    lines, err = finish(proc, lines)
    alive, _ = left_of_the_run(tmp_path, procs)
    assert ended, f"the run still ran {STOP_GRACE_S:.0f} s after the second Ctrl-C: {lines[-3:]}"
    assert proc.returncode == 0, err
    summary = check_summary(lines)
    assert summary["interrupted"] == 1 or not redis_stalls, lines[-3:]
    assert err.splitlines()[1:] == [], err
    assert alive == []


def test_a_killed_trainer_takes_its_simulator_with_it(private_redis, tmp_path):
    port = free_port()
    proc = start_demo(private_redis.url, tmp_path, "--episodes", str(RUN), "--port", str(port))
    try:
        read_episodes(proc, 3)
        [sim] = [c for c in psutil.Process(proc.pid).children()
                 if "server.py" in " ".join(c.cmdline())]
        proc.kill()
        proc.wait()
        try:
            sim.wait(SIM_DEAD_BOUND_S)
        except psutil.TimeoutExpired:
            sim.kill()
            pytest.fail(f"the simulator still ran {SIM_DEAD_BOUND_S:.0f} s after the trainer died")
    finally:
        finish(proc, [])
    assert not listening(port)


@pytest.mark.parametrize("down", [0.3, 2.0], ids=["back after 0.3 s", "back after 2 s"])
def test_redis_restart_mid_run(private_redis, tmp_path, down):
    """The server comes back empty: the episode in progress restarts, the run completes."""
    proc = start_demo(private_redis.url, tmp_path, "--episodes", str(RUN))
    lines = read_episodes(proc, MIDDLE)
    private_redis.stop()
    time.sleep(down)
    private_redis.start()
    lines, err = finish(proc, lines)
    assert proc.returncode == 0, err
    summary = check_summary(lines)
    assert summary["episodes"] == RUN and summary["restarted"] >= 1
    assert summary["interrupted"] == 0
    assert any(l.endswith(" restarted: Redis restarted") for l in lines)
    assert f"Lost Redis at 127.0.0.1:{private_redis.port}" in log_file(err)
    assert err.splitlines()[1:] == [], err  # nothing but the log's name


def test_redis_stall_mid_run(private_redis, tmp_path):
    """5 s of SIGSTOP, longer than a command may take: the trainer reconnects and waits for the
    same reply, or restarts the episode when a worker's reply was lost in the stall."""
    proc = start_demo(private_redis.url, tmp_path, "--episodes", str(RUN))
    lines = read_episodes(proc, MIDDLE)
    private_redis.pause()
    time.sleep(5)
    private_redis.resume()
    lines, err = finish(proc, lines)
    assert proc.returncode == 0, err
    summary = check_summary(lines)
    assert summary["episodes"] == RUN  # restarted or not, as the lost replies decide
    assert summary["interrupted"] == 0
    assert f"Lost Redis at 127.0.0.1:{private_redis.port}" in log_file(err)
    assert err.splitlines()[1:] == [], err


def test_a_dead_simulator_ends_the_run_with_one_line(private_redis, tmp_path):
    port = free_port()
    proc = start_demo(private_redis.url, tmp_path, "--episodes", str(STOPPED_RUN), "--port",
                      str(port))
    lines = read_episodes(proc, UNDER_WAY)
    sim = [c for c in psutil.Process(proc.pid).children() if "server.py" in " ".join(c.cmdline())]
    sim[0].kill()
    killed = time.monotonic()
    lines, err = finish(proc, lines, timeout=60)
    ended = time.monotonic() - killed
    assert proc.returncode == 1
    assert ended < SIM_DEAD_BOUND_S, f"the run ended {ended:.1f} s after the simulator died"
    check_summary(lines)
    rest = err.splitlines()[1:]
    assert len(rest) == 1 and rest[0].startswith(
        f"error: the simulator at 127.0.0.1:{port} failed: UNAVAILABLE: "), err
    assert "Traceback" not in err and "ProcessLookupError" not in log_file(err)


def test_a_taken_simulator_port_is_refused(private_redis, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        done = run_demo(private_redis.url, tmp_path, "--episodes", "1", "--port", str(port))
    assert done.returncode == 1
    assert done.stderr.splitlines()[1:] == [
        f"error: port {port} on 127.0.0.1 is already in use; choose another with --port"]
    assert done.stdout == ""


# The demo run by a wrapper, argv[1] the demo, argv[2] a report file, the rest the demo's
# arguments. With SIM_STAND_IN set, the demo starts that script instead of its simulator's;
# without, another program listens on the first port the demo draws, all along, and the wrapper
# writes to the report that port and how many connections it got.
WRAPPED_DEMO = """
import importlib.util, os, socket, sys
spec = importlib.util.spec_from_file_location("train", sys.argv[1])
train = importlib.util.module_from_spec(spec)
spec.loader.exec_module(train)
stranger = None
if os.environ.get("SIM_STAND_IN"):
    train.SERVER_FILE = os.environ["SIM_STAND_IN"]
else:
    stranger = socket.socket()
    stranger.bind(("127.0.0.1", 0))
    stranger.listen()
    draws = [stranger.getsockname()[1]]
    draw = train.free_port
    train.free_port = lambda: draws.pop() if draws else draw()
code = train.main(sys.argv[3:])
if stranger is not None:
    stranger.setblocking(False)
    got = 0
    while True:
        try:
            stranger.accept()[0].close()
        except BlockingIOError:
            break
        got += 1
    with open(sys.argv[2], "w") as f:
        f.write(f"{stranger.getsockname()[1]} {got}")
sys.exit(code)
"""

# The simulator's stand-in whose first start finds its port held by another process just while
# it binds it: that process lets the port go once the simulator's bind has failed, before the
# simulator exits (as another program's own draw of a free port holds it for a moment). The first
# start writes the port to the report; later starts are the simulator alone.
HELD_AT_THE_BIND = """
import runpy, subprocess, sys
from pathlib import Path
server, report = {server!r}, Path({report!r})
if report.exists():
    runpy.run_path(server, run_name="__main__")
port = sys.argv[sys.argv.index("--port") + 1]
# The holder binds as the simulator's server does (so that a closed connection's TIME_WAIT on
# the port does not stop it) and listens, which makes that server's bind fail; while somebody
# else holds the port for a moment, it tries again.
hold = ("import socket, sys, time\\n"
        "s = socket.socket()\\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\\n"
        "for _ in range(1000):\\n"
        "    try:\\n"
        "        s.bind(('127.0.0.1', int(sys.argv[1])))\\n"
        "        s.listen()\\n"
        "        print('held', flush=True)\\n"
        "        break\\n"
        "    except OSError as e:\\n"
        "        error = e\\n"
        "        time.sleep(0.01)\\n"
        "else:\\n"
        "    print(f'not held: {{error}}', flush=True)\\n"
        "sys.stdin.read()\\n")
holder = subprocess.Popen([sys.executable, "-c", hold, port], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
held = holder.stdout.readline()
if held != "held\\n":
    print(f"the port {{port}} was not held: {{held}}", file=sys.stderr, flush=True)
report.write_text(port)
try:
    runpy.run_path(server, run_name="__main__")
finally:
    holder.stdin.close()
    holder.wait()
"""

# The simulator's stand-in that fails on its own, after a line on each of its outputs.
FAILS_ON_ITS_OWN = """
import sys
print("loading the scene", flush=True)
print("scene.bin: no such file", file=sys.stderr, flush=True)
sys.exit(3)
"""


def run_wrapped(redis, tmp_path, report, *args, stand_in=None):
    """The demo under WRAPPED_DEMO; `stand_in` the text of its simulator's stand-in, if any."""
    env = demo_env(redis, tmp_path)
    if stand_in is not None:
        env["SIM_STAND_IN"] = str(tmp_path / "stand_in.py")
        Path(env["SIM_STAND_IN"]).write_text(stand_in)
    return run_child([sys.executable, "-c", WRAPPED_DEMO, str(TRAIN), str(report), *args],
                     env=env, cwd=tmp_path, timeout=RUN_WAIT_S)


def held_at_the_bind(report):
    return HELD_AT_THE_BIND.format(server=str(TRAIN.parent / "sim" / "server.py"),
                                   report=str(report))


@pytest.mark.parametrize("taken", ["listened on", "held at its bind"])
def test_a_drawn_simulator_port_taken_is_drawn_again(private_redis, tmp_path, taken):
    """Only the demo's own simulator counts as ready: one that cannot bind its drawn port, which
    another program took (listening there all along, or holding it only while the simulator
    binds), is started again on another, and the other program is never used."""
    report = tmp_path / "taken"
    done = run_wrapped(private_redis.url, tmp_path, report, "--episodes", "1",
                       stand_in=None if taken == "listened on" else held_at_the_bind(report))
    assert done.returncode == 0, done.stderr[-3000:]
    assert check_summary(done.stdout.splitlines())["episodes"] == 1
    port, *connections = map(int, report.read_text().split())
    assert connections in ([], [0])
    log = log_file(done.stderr)
    assert f"Port {port} on 127.0.0.1 was taken before the simulator listened on it" in log
    listened = re.findall(r"The simulator listens at 127\.0\.0\.1:(\d+)", log)
    assert len(listened) == 1 and int(listened[0]) != port, log


@pytest.mark.parametrize("case", ["--port held at its bind", "fails on its own"])
def test_a_simulator_that_ends_during_start_up(private_redis, tmp_path, case):
    """A port the user chose that another program holds while the simulator binds it is refused
    as one held all along is; a simulator that ends for another reason ends the run with its exit
    and its last lines of output."""
    report = tmp_path / "taken"
    if case == "fails on its own":
        done = run_wrapped(private_redis.url, tmp_path, report, "--episodes", "1",
                           stand_in=FAILS_ON_ITS_OWN)
        [port] = re.findall(r"error: the simulator at 127\.0\.0\.1:(\d+) ", done.stderr) or ["?"]
        expected = [f"error: the simulator at 127.0.0.1:{port} exited during start-up (exit "
                    "code 3); its last output:", "  loading the scene",
                    "  scene.bin: no such file"]
    else:
        port = free_port()
        done = run_wrapped(private_redis.url, tmp_path, report, "--episodes", "1", "--port",
                           str(port), stand_in=held_at_the_bind(report))
        expected = [f"error: port {port} on 127.0.0.1 is already in use; choose another "
                    "with --port"]
    assert done.returncode == 1, done.stderr
    # Its two outputs are read apart, in no set order.
    error = done.stderr.splitlines()[1:]
    assert error[:1] == expected[:1] and sorted(error[1:]) == sorted(expected[1:]), error
    assert done.stdout == ""


@pytest.mark.parametrize("closed", ["<&-", ">&-", "2>&-"], ids=["stdin", "stdout", "stderr"])
def test_a_standard_stream_closed(tmp_path, closed):
    """The script started with its stdin, its stdout or its stderr closed (as a service manager
    may start it) runs as with /dev/null there."""
    proc = subprocess.Popen(["bash", "-c", f'exec "$@" {closed}', "bash", *RUN_SH, "--episodes",
                             "1"], env=run_sh_env(tmp_path), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                            start_new_session=True)
    lines, err = finish(proc, [])
    assert proc.returncode == 0, err
    assert demo_errors(err) == [], err
    if closed == ">&-":
        assert lines == []
    else:
        assert check_summary(lines)["episodes"] == 1
    if closed == "2>&-":
        assert err == ""


# A build tool's stand-in: a stop signal ends it with an error of its own, as one does, and it
# runs a command (a compiler's stand-in) in a process group of its own, as one does; it writes
# its pid and the command's to the file it is given once its handlers are in place, then works
# a minute.
TOOL = """
import os, signal, subprocess, sys, time
def stopped(*_):
    print("ninja: build stopped: interrupted by user.", flush=True)
    sys.exit(1)
for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(sig, stopped)
command = subprocess.Popen(["sleep", "60"], process_group=0)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(f"{os.getpid()} {command.pid}")
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(60)
"""
STOPPED_BEFORE = "run.sh: stopped before the run began"
KILL = signal.SIGKILL


def tree_with_a_tool(tmp_path, phase):
    """The script of a copy of the tree whose set-up or build (`phase`) runs the build tool's
    stand-in (the other does nothing), started as a terminal starts it; returns it and the
    tool's processes, the tool and its command, once they run."""
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    for name in ("run.sh", "supervise.py"):
        shutil.copy(ROOT / "scripts" / name, tree / "scripts" / name)
    (tmp_path / "tool.py").write_text(TOOL)
    child = tmp_path / "child"
    for name in ("setup", "build"):
        (tree / "scripts" / f"{name}.sh").write_text(
            f"echo '[{name}] working'\n"
            f"{shlex.quote(sys.executable)} {tmp_path / 'tool.py'} {child}\n" if name == phase
            else "exit 0\n")
    env = run_sh_env(tmp_path)
    env.pop("TARVO_DEMO_PYTHON")
    proc = subprocess.Popen(["bash", str(tree / "scripts" / "run.sh")], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=tmp_path, start_new_session=True)
    try:
        wait_until(lambda: child.exists() or proc.poll() is not None, RUN_WAIT_S)
        if not child.exists():
            lines, err = finish(proc, [], timeout=10)
            pytest.fail(f"the {phase} did not start its tool: {proc.returncode} {lines} {err}")
        return proc, [psutil.Process(int(pid)) for pid in child.read_text().split()]
    except BaseException:
        end_the_group(proc)
        raise


@pytest.mark.parametrize("phase, sig, to_group", [
    ("setup", INT, True), ("setup", TERM, False), ("setup", KILL, False),
    ("build", INT, True), ("build", TERM, True), ("build", HUP, False), ("build", KILL, True)],
    ids=["set-up, ctrl-c", "set-up, kill", "set-up, kill -9", "build, ctrl-c",
         "build, kill the group", "build, hang-up", "build, kill -9 the group"])
def test_a_stop_during_the_set_up_or_the_build(tmp_path, phase, sig, to_group):
    """A stop signal while the set-up or the build runs (here stand-ins in a copy of the tree,
    whose child, a build tool's stand-in, and its command would work for a minute) ends them at
    once, children included: one line says the run was stopped before it began, and the exit
    code is the signal's. A signal to the group does not reach the tool (which would end the
    build with an error of its own). A `kill -9` of the script or of its group ends the tool
    and its command too."""
    proc, tools = tree_with_a_tool(tmp_path, phase)
    try:
        send(proc, (sig,), to_group)
        if sig == KILL:
            proc.wait(RUN_WAIT_S)
        else:
            lines, err = finish(proc, [], timeout=30)
    finally:
        end_the_group(proc)
        alive, _ = left_of_the_run(tmp_path, tools)
    assert alive == []
    if sig != KILL:
        assert proc.returncode == 128 + sig, (lines, err)
        assert lines == [] and err.splitlines() == [f"[{phase}] working", STOPPED_BEFORE], err


def keepers(proc):
    """The supervisor's keepers that run."""
    with contextlib.suppress(psutil.Error):
        return [p for p in psutil.Process(proc.pid).children(recursive=True)
                if running(p) and role(p) == "keeper"]
    return []


@pytest.mark.parametrize("phase, keeper_is", [
    ("setup", "killed"), ("build", "killed"), ("build", "killed with the script"),
    ("setup", "stopped")],
    ids=["set-up, killed", "build, killed", "build, killed with the script", "set-up, stopped"])
def test_a_keeper_killed_or_stopped(tmp_path, phase, keeper_is):
    """The supervisor's keeper killed from outside while the set-up or the build runs: the
    supervisor starts another, and a `kill -9` of the script then still ends the tool and its
    command. So does a `kill -9` of the script at the same instant as the keeper's (sent right
    after it: the supervisor has no time to start another), or one while the keeper is stopped
    (SIGSTOP), which is not left behind either."""
    proc, tools = tree_with_a_tool(tmp_path, phase)
    procs = []
    try:
        [keeper] = keepers(proc)
        if keeper_is == "killed":
            keeper.kill()
            assert wait_until(lambda: [p.pid for p in keepers(proc)] not in ([], [keeper.pid]),
                              30), "no keeper was started again"
        elif keeper_is == "stopped":
            keeper.suspend()
            assert wait_until(lambda: keeper.status() == psutil.STATUS_STOPPED, 30)
        procs = psutil.Process(proc.pid).children(recursive=True)
        if keeper_is == "killed with the script":
            keeper.kill()
        proc.kill()
        proc.wait(RUN_WAIT_S)
    finally:
        end_the_group(proc)
        alive, _ = left_of_the_run(tmp_path, [*tools, *procs])
    assert alive == []


@pytest.mark.parametrize("stop", ["ctrl-c", "kill -9"])
def test_a_demo_started_by_a_wrapper(tmp_path, stop):
    """TARVO_DEMO_PYTHON naming a wrapper that starts the interpreter as its child (it does not
    exec it): a Ctrl-C reaches the demo, which reports as ever, and a `kill -9` of the script
    ends the demo as it ends the rest of the run."""
    wrapper = tmp_path / "python"
    wrapper.write_text(f'#!/bin/sh\n{shlex.quote(sys.executable)} "$@"\n')
    wrapper.chmod(0o755)
    proc = run_sh(tmp_path, "--episodes", str(STOPPED_RUN), env={"TARVO_DEMO_PYTHON": str(wrapper)})
    procs = []
    try:
        lines = read_episodes(proc, UNDER_WAY)
        procs = psutil.Process(proc.pid).children(recursive=True)
        roles = [role(p) for p in procs]
        if stop == "ctrl-c":
            os.killpg(proc.pid, INT)
            lines, err = finish(proc, lines, timeout=30)
        else:
            proc.kill()
            proc.wait()
    finally:
        end_the_group(proc)
        alive, _ = left_of_the_run(tmp_path, procs)
    assert roles.count("train.py") == 2, roles  # the wrapper and the demo
    assert alive == []
    if stop == "ctrl-c":
        assert proc.returncode == 0, err
        assert UNDER_WAY <= check_summary(lines)["episodes"] < STOPPED_RUN
        assert demo_errors(err) == [], err


def test_a_wrapper_whose_demo_never_shows_its_handlers(tmp_path):
    """TARVO_DEMO_PYTHON naming a wrapper under which no process ever shows the stop handlers:
    a Ctrl-C is handed on once the supervisor's wait for them has run out, and ends the run."""
    wrapper = tmp_path / "python"
    wrapper.write_text("#!/bin/sh\n"
                       'case "$1" in *train.py) exec sleep 100;; esac\n'
                       f'exec {shlex.quote(sys.executable)} "$@"\n')
    wrapper.chmod(0o755)
    proc = run_sh(tmp_path, "--episodes", str(STOPPED_RUN), env={"TARVO_DEMO_PYTHON": str(wrapper)})
    procs = []
    try:
        def sleeping():
            with contextlib.suppress(psutil.Error):
                return any(p.name() == "sleep"
                           for p in psutil.Process(proc.pid).children(recursive=True))
        assert wait_until(sleeping, 30)
        procs = psutil.Process(proc.pid).children(recursive=True)
        os.killpg(proc.pid, INT)
        # The supervisor's wait for the handlers (30 s from the demo's start), and some.
        lines, err = finish(proc, [], timeout=60)
    finally:
        end_the_group(proc)
        alive, _ = left_of_the_run(tmp_path, procs)
    assert proc.returncode == 128 + INT, (lines, err)
    assert alive == []


@pytest.mark.parametrize("meanwhile", ["it exits", "another server answers there"])
def test_a_server_port_taken_meanwhile(tmp_path_factory, tmp_path, meanwhile):
    """The free port chosen for the redis-server taken by another program before the server
    binds it (the server says so and exits, perhaps while the other program already answers on
    the port): the server is started again on another port, the run goes on, and the other
    program is sent nothing."""
    shims = tmp_path_factory.mktemp("shims")
    marker, shim, other = shims / "first-run", shims / "redis-server", shims / "other"
    exe = shlex.quote(redis_server_exe())
    # The other program: a redis-server of its own on the drawn port, in a session of its own,
    # answering before the shim reports the port taken.
    squat = ("" if meanwhile == "it exits" else
             '  port=; prev=\n'
             '  for a in "$@"; do [ "$prev" = --port ] && port=$a; prev=$a; done\n'
             f"  setsid {exe} --bind 127.0.0.1 --port $port --save '' --appendonly no "
             ">/dev/null 2>&1 </dev/null &\n"
             f'  echo "$! $port" > {other}\n'
             "  sleep 2\n")
    shim.write_text(
        "#!/bin/sh\n"
        f'if [ ! -e {marker} ]; then\n'
        f"  touch {marker}\n"
        f"{squat}"
        "  echo 'Warning: Could not create server TCP listening socket 127.0.0.1:1: bind: "
        "Address already in use'\n"
        "  exit 1\n"
        "fi\n"
        f'exec {exe} "$@"\n')
    shim.chmod(0o755)
    try:
        proc = run_sh(tmp_path, "--episodes", "1", env={"PATH": f"{shims}:{os.environ['PATH']}"})
        lines, err = finish(proc, [])
        assert marker.exists()
        assert proc.returncode == 0, err
        assert check_summary(lines)["episodes"] == 1
        assert demo_errors(err) == [], err
        assert [p.name for p in tmp_path.iterdir() if not p.name.endswith(".log")] == []
        if meanwhile != "it exits":
            _, port = other.read_text().split()
            with redis.Redis(port=int(port), socket_timeout=10) as r:
                assert r.dbsize() == 0, sorted(r.keys())
    finally:
        if other.exists():
            with contextlib.suppress(OSError):
                os.kill(int(other.read_text().split()[0]), signal.SIGKILL)


TAKEN = ("echo 'Warning: Could not create server TCP listening socket 127.0.0.1:1: bind: "
         "Address already in use'; exit 1")
ALL_TAKEN = re.compile(r"run\.sh: redis-server could not listen: each of the 5 free ports drawn "
                       r"was taken by another program first \((\d+, ){4}\d+\)")
NO_MOUNT = 97  # the mount namespace's shell could not mount the folder


@pytest.mark.parametrize("tmpdir, server, fails", [
    ("full", "", None), ("missing", "", None), ("read-only", "", None), ("a file", "", None),
    ("", 'exec {exe} "$@" >/dev/null 2>&1', None), ("", TAKEN, ALL_TAKEN)],
    ids=["TMPDIR full", "TMPDIR missing", "TMPDIR read-only", "TMPDIR a file",
         "the server's output lost", "every port drawn taken"])
def test_where_the_server_cannot_start(tmp_path_factory, tmp_path, tmpdir, server, fails):
    """A temporary folder that cannot be used (a full 1 MB tmpfs, missing, read-only, a file) is
    left for the one the demo's log falls back to (TEMP here), and a server whose output is lost
    is still known as this run's own: the run goes on (exit 0, no line of the script's). Every
    port drawn taken by another program says so in one line (exit 1). No traceback, nothing
    left."""
    env, command = {"TEMP": str(tmp_path)}, [*RUN_SH, "--episodes", "1"]
    bad = tmp_path / "bad"
    if tmpdir:
        env["TMPDIR"] = str(bad)
    if tmpdir == "a file":
        bad.touch()
    elif tmpdir in ("full", "read-only"):
        # A tmpfs in a mount namespace of the run's own: it goes when the run does.
        bad.mkdir()
        mount, fill = (("-o size=1m", 'head -c 2M /dev/zero >"$0/fill" 2>/dev/null;')
                       if tmpdir == "full" else ("-o ro", ""))
        command = ["unshare", *(["-m"] if os.geteuid() == 0 else ["-r", "-m"]),
                   "--propagation", "private", "sh", "-c",
                   f'mount -t tmpfs {mount} tmpfs "$0" 2>/dev/null || exit {NO_MOUNT}; {fill} '
                   'exec "$@"', str(bad), *command]
    if server:
        shims = tmp_path_factory.mktemp("shims")
        (shims / "redis-server").write_text(
            f"#!/bin/sh\n{server.format(exe=shlex.quote(redis_server_exe()))}\n")
        (shims / "redis-server").chmod(0o755)
        env["PATH"] = f"{shims}:{os.environ['PATH']}"
    proc = subprocess.Popen(command, env=run_sh_env(tmp_path, env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                            start_new_session=True)
    lines, err = finish(proc, [])
    if proc.returncode == NO_MOUNT:
        pytest.skip(f"no tmpfs can be mounted here: {err}")
    assert "Traceback" not in err, err
    if fails is None:
        assert proc.returncode == 0, err
        assert check_summary(lines)["episodes"] == 1
        assert demo_errors(err) == [], err
    else:
        assert proc.returncode == 1, err
        assert lines == [] and len(err.splitlines()) == 1 and fails.fullmatch(err.rstrip()), err
    assert [p.name for p in tmp_path.iterdir()
            if p.name != "bad" and not p.name.endswith(".log")] == []
