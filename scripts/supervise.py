"""The main job's supervisor: run.sh starts it first thing and hands it the stop signals.

It does what run.sh promises (README: "The main job"): the set-up and the build, a private
redis-server on a free loopback port, then the demo, each stop signal handed to the demo once, as
soon as the demo can take it, and the clean-up. It runs under the interpreter run.sh finds
(`python3 -I`), stdlib only, so that it works before the set-up has made the venv.

Signals: it ignores SIGINT, SIGTERM and SIGHUP from its first instruction to its last (run.sh
starts it so), and so does every child it starts until that child sets its own handlers: neither
it nor a helper can be ended halfway by a stop signal, whenever it comes. The stop signals reach
it as text instead: run.sh, which takes them, writes each one's name (INT, TERM or HUP) as a line
to this process's fd 7, and a signal that comes before this process reads it waits there. This
process writes "started" as its first line on fd 5, and its exit code as its last: run.sh exits
with that code.

Ties: this process dies with run.sh (the kernel sends it SIGKILL when run.sh dies), and its
children with it: a `kill -9` of run.sh ends the whole run.
"""
import ctypes
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

STOP_SIGNALS = {"INT": signal.SIGINT, "TERM": signal.SIGTERM, "HUP": signal.SIGHUP}
STATUS_FD, CONTROL_FD = 5, 7
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PR_SET_PDEATHSIG = 1
# Whether the demo's handlers are in place: the kernel shows SIGHUP, SIGINT and SIGTERM caught.
# SIGCHLD not caught rules out a shell between this process and the interpreter (a wrapper that
# starts it), which may catch stop signals of its own.
CAUGHT_MASK, CAUGHT_WANTED = 0x14003, 0x4003
REDIS_START_S = 10.0
REDIS_STOP_S = 10.0

for _sig in STOP_SIGNALS.values():
    signal.signal(_sig, signal.SIG_IGN)

_libc = ctypes.CDLL(None, use_errno=True)


def tie_to(parent):
    """Asks the kernel for SIGKILL to this process when its parent dies, then checks that the
    parent is still `parent` (it may have died before the request)."""
    if _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        return
    if os.getppid() != parent:
        os._exit(1)


def tied_to_me():
    """A child's set-up between fork and exec: tied to this process."""
    me = os.getpid()
    return lambda: tie_to(me)


class Control:
    """The stop signals run.sh writes to fd 7, as they come."""

    def __init__(self):
        os.set_blocking(CONTROL_FD, False)
        self.buffer = b""
        self.open = True

    def take(self):
        """The signals that have come since the last call."""
        sigs = []
        while self.open:
            try:
                chunk = os.read(CONTROL_FD, 4096)
            except BlockingIOError:
                break
            if not chunk:  # run.sh is gone; the kernel ends this process in a moment
                self.open = False
                break
            self.buffer += chunk
        *lines, self.buffer = self.buffer.split(b"\n")
        for line in lines:
            sig = STOP_SIGNALS.get(line.decode("ascii", "replace").strip())
            if sig is not None:
                sigs.append(sig)
        return sigs


def say(message):
    """A line on stderr; an output that has closed is no error of the run."""
    try:
        print(message, file=sys.stderr, flush=True)
    except OSError:
        pass


def helper(cmd, **kw):
    """A helper run to its end, tied to this process; its stdout goes to stderr unless taken."""
    kw.setdefault("stdout", sys.stderr.fileno())
    return subprocess.run(cmd, preexec_fn=tied_to_me(), **kw)


def start_time(pid):
    """The start time of the process (clock ticks after boot, field 22 of its stat), or None when
    it is gone. With its pid, it names a process for as long as the machine runs."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return stat.rpartition(")")[2].split()[19]


def remove_dead_runs_folders(tmp, prefix):
    """Removes the Redis folders of runs that are gone. The folder is named after its run (pid
    namespace, pid, start time), so that a later run can tell a folder whose run is gone: a run
    killed outright (SIGKILL) cannot remove its own. Only folders of that naming, of this user,
    from this pid namespace are touched."""
    try:
        names = os.listdir(tmp)
    except OSError:
        return
    for name in names:
        if not name.startswith(prefix):
            continue
        parts = name[len(prefix):].split(".", 2)
        if len(parts) != 3 or not all(p.isascii() and p.isdigit() for p in parts[:2]):
            continue
        path = os.path.join(tmp, name)
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if not os.path.isdir(path) or os.path.islink(path) or st.st_uid != os.geteuid():
            continue
        if start_time(parts[0]) == parts[1]:
            continue
        shutil.rmtree(path, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def redis_answers(port):
    """Whether the server answers PING."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"PING\r\n")
            return s.recv(64).startswith(b"+PONG")
    except OSError:
        return False


def handlers_in_place(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) & CAUGHT_MASK == CAUGHT_WANTED
    except OSError:
        pass
    return False


def exit_code(returncode):
    return 128 - returncode if returncode < 0 else returncode


def run_demo(py, demo, args, env, control):
    """Runs the demo in a session of its own, tied to this process, and hands it each stop signal
    once its handlers are in place (one that came earlier waits until then). Returns its exit
    code."""
    proc = subprocess.Popen([py, demo, *args], env=env, start_new_session=True,
                            preexec_fn=tied_to_me())
    pending, ready = [], False
    with selectors.DefaultSelector() as sel:
        pidfd = os.pidfd_open(proc.pid)
        try:
            sel.register(pidfd, selectors.EVENT_READ)
            if control.open:
                sel.register(CONTROL_FD, selectors.EVENT_READ)
            while True:
                pending += control.take()
                if not control.open and CONTROL_FD in sel.get_map():
                    sel.unregister(CONTROL_FD)
                if not ready and handlers_in_place(proc.pid):
                    ready = True
                if ready:
                    for sig in pending:
                        try:
                            signal.pidfd_send_signal(pidfd, sig)
                        except ProcessLookupError:
                            pass
                    pending = []
                events = sel.select(None if ready else 0.01)
                if any(key.fd == pidfd for key, _ in events):
                    break
        finally:
            os.close(pidfd)
    return exit_code(proc.wait())


def main(script_pid, args):
    tie_to(script_pid)
    os.write(STATUS_FD, b"started\n")
    control = Control()
    env = dict(os.environ)
    py = env.get("TARVO_DEMO_PYTHON", "")
    if py:
        # The demo installed with that interpreter's package instead of this tree's: no set-up,
        # no build.
        found = helper([py, "-c", "import pathlib, tarvo_core; print(pathlib.Path("
                        "tarvo_core.__file__).parent / 'examples/demo/train.py')"],
                       stdout=subprocess.PIPE, text=True, env=env)
        if found.returncode != 0:
            return found.returncode
        demo = found.stdout.rstrip("\n")
    else:
        # Their progress goes to stderr: stdout carries the demo's episode lines and summary
        # alone.
        for script in ("setup.sh", "build.sh"):
            done = helper(["bash", os.path.join(ROOT, "scripts", script)], cwd=ROOT, env=env)
            if done.returncode != 0:
                return done.returncode
        py = os.path.join(ROOT, ".venv", "bin", "python")
        demo = os.path.join(ROOT, "python", "tarvo_core", "examples", "demo", "train.py")
        env["PYTHONPATH"] = os.pathsep.join(
            p for p in (os.path.join(ROOT, "python"), env.get("PYTHONPATH")) if p)

    ns = "".join(c for c in os.readlink("/proc/self/ns/pid") if c.isdigit())
    tmp = env.get("TMPDIR") or "/tmp"
    prefix = f"tarvo-demo-redis-{ns}."
    remove_dead_runs_folders(tmp, prefix)
    redis_dir = tempfile.mkdtemp(prefix=f"{prefix}{os.getpid()}.{start_time(os.getpid())}.",
                                 dir=tmp)
    redis = None
    try:
        port = free_port()
        log = os.path.join(redis_dir, "redis.log")
        with open(log, "wb") as out:
            # Its own session: a terminal's Ctrl-C never reaches it; it is stopped here at the
            # end, and by the kernel if this process is killed.
            redis = subprocess.Popen(
                ["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--save", "",
                 "--appendonly", "no", "--dir", redis_dir], stdin=subprocess.DEVNULL,
                stdout=out, stderr=out, start_new_session=True, preexec_fn=tied_to_me())
        deadline = time.monotonic() + REDIS_START_S
        while not redis_answers(port):
            if redis.poll() is not None or time.monotonic() > deadline:
                say(f"redis-server did not answer PING within {REDIS_START_S:.0f} s "
                    f"(log: {log})")
                with open(log, errors="replace") as f:
                    say(f.read().rstrip("\n"))
                return 1
            time.sleep(0.1)
        env["REDIS_URL"] = f"redis://127.0.0.1:{port}/0"
        return run_demo(py, demo, args, env, control)
    finally:
        if redis is not None and redis.poll() is None:
            redis.terminate()
            try:
                redis.wait(REDIS_STOP_S)
            except subprocess.TimeoutExpired:
                redis.kill()
                redis.wait()
        shutil.rmtree(redis_dir, ignore_errors=True)


if __name__ == "__main__":
    code = 1
    try:
        code = main(int(sys.argv[1]), sys.argv[2:])
    except Exception as e:  # the run's own failures are reported by the demo; this is ours
        say(f"run.sh: {type(e).__name__}: {e}")
    try:
        os.write(STATUS_FD, f"{code}\n".encode())
    except OSError:
        pass
    sys.exit(code)
