"""Child processes: the live-logging runner, detached starts and the stop of a server child."""
import asyncio
import contextlib
import io
import logging
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import types

import pytest

from tarvo_core.networking import spawntools as st
from testkit import wait_until

LOGGER = "tarvo_core.networking.spawntools"
START = "============================= CMD RUN START: =============================="
RULE = "=" * 75
END = "============================== CMD RUN END ================================"


@pytest.fixture
def thread_errors(monkeypatch):
    """Errors that end runner threads (written to stderr by default), collected instead."""
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_type))
    return seen


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)

    def lines(level=None):
        return [r.getMessage() for r in caplog.records
                if r.name == LOGGER and (level is None or r.levelno == level)]
    return lines


def py(code):
    return [sys.executable, "-c", code]


# ---- print_live_output ---------------------------------------------------------------------

@pytest.mark.parametrize("data, expected", [
    ("  word\n\nlast", ["STDOUT: word", "STDOUT: ", "STDOUT: last"]),
    ("", []),
    ("\tpadded \r\n", ["STDOUT: padded"]),
])
def test_print_live_output(logs, data, expected):
    pipe = io.StringIO(data)
    assert st.print_live_output(pipe, "STDOUT") is None
    assert logs() == expected
    assert not pipe.closed


def test_print_live_output_prefix_text_form_and_read_error(logs, monkeypatch):
    st.print_live_output(io.StringIO("x\n"), 7)
    assert logs() == ["7: x"]

    seen = []  # a replaced logger is called as such
    monkeypatch.setattr(st, "logger", types.SimpleNamespace(info=seen.append))
    st.print_live_output(io.StringIO("a\n b \n"), "P")
    assert seen == ["P: a", "P: b"]

    class Broken:
        def readline(self):
            raise OSError("gone")
    with pytest.raises(OSError, match="gone"):
        st.print_live_output(Broken(), "P")


# ---- SubprocessRunner -------------------------------------------------------------------------

def test_runner_success_logs_banners_and_lines(logs):
    cmd = py("import sys; print('  one  '); print('two'); print('err', file=sys.stderr)")
    r = st.SubprocessRunner(cmd)
    assert (r.command, r.cwd, r.timeout, r.env, r.process) == (cmd, None, None, None, None)
    assert r.run() is None
    lines = logs()
    assert lines[:4] == [START, str(cmd), RULE, END] or lines[:3] == [START, str(cmd), RULE]
    assert END in lines
    assert sorted(lines[3:]) == sorted([END, "STDOUT: one", "STDOUT: two", "STDERR: err"])
    assert lines.index("STDOUT: one") < lines.index("STDOUT: two")
    assert r.get_return_code() == 0


def test_runner_failure_carries_printed_text():
    cmd = py("import sys; print('out'); print('bad', file=sys.stderr); sys.exit(3)")
    with pytest.raises(subprocess.CalledProcessError) as ei:
        st.SubprocessRunner(cmd).run()
    e = ei.value
    assert (e.returncode, e.cmd, e.output, e.stderr) == (3, cmd, "out\n", "bad\n")


def test_runner_timeout_kills_and_reaps(logs):
    r = st.SubprocessRunner(py("import time; time.sleep(30)"), timeout=1)
    t0 = time.time()
    with pytest.raises(subprocess.TimeoutExpired) as ei:
        r.run()
    assert time.time() - t0 < 10
    assert ei.value.timeout == 1
    assert logs(logging.ERROR) == ["Process timed out after 1 seconds. Terminating..."]
    assert r.get_return_code() == -9
    r.terminate()  # the child is gone: nothing sent, nothing logged
    assert "Subprocess terminated." not in logs()


def test_runner_float_timeout_text(logs):
    with pytest.raises(subprocess.TimeoutExpired):
        st.SubprocessRunner(py("import time; time.sleep(30)"), timeout=0.5).run()
    assert logs(logging.ERROR) == ["Process timed out after 0.5 seconds. Terminating..."]


@pytest.mark.parametrize("method, line, code", [
    ("interrupt", "Subprocess interrupted.", -signal.SIGINT),
    ("terminate", "Subprocess terminated.", -signal.SIGTERM),
])
def test_runner_signals_from_another_thread(logs, thread_errors, method, line, code):
    # The child restores the default handlers, then says it is ready.
    r = st.SubprocessRunner(py(
        "import signal, sys, time\n"
        "signal.signal(signal.SIGINT, signal.SIG_DFL)\n"
        "print('ready', flush=True)\n"
        "time.sleep(30)\n"))
    getattr(r, method)()  # before any run: nothing
    assert line not in logs()
    r.run_as_thread()
    assert wait_until(lambda: "STDOUT: ready" in logs())
    getattr(r, method)()
    assert wait_until(lambda: r.get_return_code() is not None)
    assert r.get_return_code() == code
    assert logs().count(line) == 1
    assert wait_until(lambda: thread_errors) and thread_errors == [subprocess.CalledProcessError]


def test_runner_env_cwd_and_start_failure(tmp_path, logs):
    os.environ.setdefault("HOME", "/root")
    r = st.SubprocessRunner(
        py("import os; print(os.environ.get('ONLY'), 'HOME' in os.environ); print(os.getcwd())"),
        cwd=str(tmp_path), env={"ONLY": "1"})
    r.run()
    assert [line for line in logs() if line.startswith("STDOUT: ")] == [
        "STDOUT: 1 False", "STDOUT: " + str(tmp_path)]

    bad = st.SubprocessRunner(["/nonexistent/program"])
    with pytest.raises(FileNotFoundError):
        bad.run()
    assert bad.process is None
    with pytest.raises(AttributeError):
        st.SubprocessRunner("x").get_return_code()


def test_run_as_thread_failure_stays_in_thread(thread_errors):
    r = st.SubprocessRunner(py("import sys; sys.exit(4)"))
    assert r.run_as_thread() is None
    assert wait_until(lambda: thread_errors)
    assert thread_errors == [subprocess.CalledProcessError]
    assert r.get_return_code() == 4


# ---- helpers -------------------------------------------------------------------------------

def test_run_command_with_live_output(tmp_path, logs):
    code = st.run_command_with_live_output(
        py("import os, sys; sys.stdout.buffer.write(b'bad \\xff byte\\n'); print(os.getcwd());"
           " sys.exit(2)"), cwd=str(tmp_path))
    assert code == 2
    assert logs()[-1] == "Process finished with return code: 2"
    assert "STDOUT: bad \ufffd byte" in logs()
    assert "STDOUT: " + str(tmp_path) in logs()


KILLED_STARTER = """
import os, signal, sys, threading, time
sys.path[:0] = [sys.argv[1]]
from tarvo_core.networking import spawntools as st
child = [sys.executable, "-c", "import time; time.sleep(600)"]
if sys.argv[2] == "runner":
    st.SubprocessRunner(child).run_as_thread()
else:
    threading.Thread(target=st.run_command_with_live_output, args=(child, None),
                     daemon=True).start()
time.sleep(600)
"""


@pytest.mark.parametrize("how", ["runner", "live output"])
def test_a_command_ends_with_a_killed_caller(how):
    """A command run to its end gets SIGTERM when its caller is killed outright."""
    import psutil
    root = str(os.path.dirname(os.path.dirname(os.path.dirname(st.__file__))))
    caller = subprocess.Popen([sys.executable, "-c", KILLED_STARTER, root, how])
    children = []
    try:
        deadline = time.monotonic() + 30
        while not children and time.monotonic() < deadline:
            children = psutil.Process(caller.pid).children()
            time.sleep(0.05)
        assert children, "the command did not start"
        caller.kill()
        caller.wait()
        _, alive = psutil.wait_procs(children, timeout=10)  # a bound only a child left breaks
        assert alive == []
    finally:
        if caller.poll() is None:
            caller.kill()
            caller.wait()
        for c in children:
            with contextlib.suppress(psutil.NoSuchProcess):
                c.kill()


def test_run_command_in_subprocess(tmp_path, monkeypatch):
    out = tmp_path / "out.txt"
    script = tmp_path / "child.py"
    script.write_text(
        "import json, os, sys\n"
        "json.dump({'argv': sys.argv[1:], 'sid': os.getsid(0), 'pid': os.getpid(),\n"
        "           'pp': os.environ.get('PYTHONPATH'), 'keep': os.environ.get('KEEP_ME')},\n"
        "          open(sys.argv[-1], 'w'))\n")
    monkeypatch.setenv("PYTHONPATH", "/caller/own")
    monkeypatch.setenv("KEEP_ME", "yes")
    monkeypatch.setattr(sys, "path", ["", "/abc/lib", "/def"])
    child = st.run_command_in_subprocess(
        f"{sys.executable} {script} 'a phrase with blanks' {out}")
    assert isinstance(child, subprocess.Popen)
    assert child.wait(10) == 0
    import json
    got = json.loads(out.read_text())
    assert got["argv"] == ["a phrase with blanks", str(out)]
    assert got["sid"] == got["pid"]  # leader of its own session
    assert got["pp"] == "/abc/lib:/def"
    assert got["keep"] == "yes"


@pytest.mark.parametrize("command, error", [
    ("echo 'unclosed", ValueError),
    ("/nonexistent/program", FileNotFoundError),
    (None, TypeError),
])
def test_run_command_in_subprocess_errors(command, error):
    with pytest.raises(error):
        st.run_command_in_subprocess(command)


async def start_server(code):
    return await asyncio.create_subprocess_exec(
        sys.executable, "-c", code, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE)


@pytest.mark.parametrize("out, err, shown_out, shown_err", [
    (b"word\n", b"oops\n", "word\n", "oops\n"),
    (b"a\xffb\n", b"\xc3(\n", "a\ufffdb\n", "\ufffd(\n"),  # invalid UTF-8: replaced
])
async def test_stop_process_logs_streams(logs, out, err, shown_out, shown_err):
    # The child takes SIGTERM with sigwait, the signal blocked until then: a Python handler would
    # not do, as one that comes after the interpreter's last check before `time.sleep` and before
    # the sleep itself only runs when the sleep ends (the handler's C part takes the signal, the
    # sleep goes on), and a child preempted there is killed after the grace with nothing written.
    proc = await start_server(
        "import signal, sys\n"
        "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})\n"
        "print('ready', flush=True)\n"
        "signal.sigwait({signal.SIGTERM})\n"
        f"sys.stdout.buffer.write({out!r}); sys.stderr.buffer.write({err!r})\n")
    assert await proc.stdout.readline() == b"ready\n"
    assert await st.stop_process(proc) is None
    assert logs() == [f"Server stopped. Stdout: {shown_out}",
                      f"Server stopped with errors: Stderr: {shown_err}"]


async def test_stop_process_kills_a_child_ignoring_term(logs):
    proc = await start_server(
        "import signal, time\n"
        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "print('ready', flush=True)\n"
        "time.sleep(30)\n")
    assert await proc.stdout.readline() == b"ready\n"
    t0 = time.time()
    await st.stop_process(proc)
    assert 4.5 < time.time() - t0 < 15
    assert logs() == ["Server did not terminate gracefully; killing it."]
    assert proc.returncode == -signal.SIGKILL


async def test_stop_process_port_wait(monkeypatch):
    # Free port: returns after one check, no sleep.
    proc = await start_server("import time; time.sleep(30)")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    await st.stop_process(proc, port)

    # Held throughout: the budget of 60 s in 0.05 s steps runs out after the 1201st sleep.
    sleeps = []
    real_sleep = asyncio.sleep

    async def fast_sleep(d, *a, **k):
        sleeps.append(d)
        await real_sleep(0)
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    stop = threading.Event()

    def accept():  # keeps the backlog empty, so each check connects at once
        holder.settimeout(0.1)
        while not stop.is_set():
            try:
                holder.accept()[0].close()
            except OSError:
                pass
    acceptor = threading.Thread(target=accept)
    acceptor.start()
    try:
        proc = await start_server("import time; time.sleep(30)")
        monkeypatch.setattr(asyncio, "sleep", fast_sleep)
        with pytest.raises(Exception, match="^Process did not stop within the given timeout$"):
            await st.stop_process(proc, check_port=holder.getsockname()[1])
    finally:
        stop.set()
        acceptor.join()
        holder.close()
    assert len(sleeps) == 1201 and set(sleeps) == {0.05}


@pytest.mark.parametrize("bad", [True, "8080", 1.5])
async def test_stop_process_refuses_non_int_port(bad):
    proc = await start_server("import time; time.sleep(30)")
    try:
        with pytest.raises(TypeError, match="check_port"):
            st.stop_process(proc, bad)
        assert proc.returncode is None
    finally:
        proc.kill()
        await proc.wait()
