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

The set-up and the build run in a session of their own: a signal to the script's group does not
reach them (a build tool would end itself with an error of its own), and a stop this process is
given while one of them runs ends every process of that session at once (SIGKILL: the set-up
and the build take up an interrupted piece of work again on their next run): the run stops
before it began, with one line and the signal's exit code (128 + its number).

Ties: the kernel ends each child this process starts when this process dies (SIGKILL). Their
own children are not tied so, and a session the kernel does not end for anyone: each child is
started in a session of its own, and two processes end every process of those sessions once
run.sh is gone, so that either can when the other cannot:
- this process, told by the kernel when run.sh dies (SIGUSR1), ends them and exits;
- a keeper (this script with `--keep`, this process's child in a session of its own, so that a
  SIGKILL to the script's group does not reach it) ends them once this process is gone, however
  it ends, and ends this process (SIGKILL) when run.sh is gone, should it be stopped. The kernel
  sends the keeper SIGCONT when this process dies: a keeper that was stopped acts all the same.
A `kill -9` of run.sh, or of its group, so ends the whole run, even with the keeper killed at the
same moment or stopped. A keeper killed from outside is started again, told of the sessions still
there, as soon as this process notices (at once while it waits for the set-up, the build or the
demo).
"""
import contextlib
import ctypes
import errno
import functools
import os
import select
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
# What the kernel sends this process when run.sh dies.
ORPHANED = signal.SIGUSR1
# Whether the demo's handlers are in place: the kernel shows SIGHUP, SIGINT and SIGTERM caught.
# SIGCHLD not caught rules out a shell between this process and the interpreter (a wrapper that
# starts it), which may catch stop signals of its own.
CAUGHT_MASK, CAUGHT_WANTED = 0x14003, 0x4003
REDIS_START_S = 10.0
REDIS_STOP_S = 10.0
REDIS_PORT_TRIES = 5
# A stop is handed to the demo once it, or a process it started, shows the handlers, or once it
# has run this long without any showing them (TARVO_DEMO_PYTHON may name a wrapper of any kind).
HANDLERS_WAIT_S = 30.0

for _sig in STOP_SIGNALS.values():
    signal.signal(_sig, signal.SIG_IGN)

_libc = ctypes.CDLL(None, use_errno=True)


def tie_to(parent, sig=signal.SIGKILL):
    """Asks the kernel for `sig` to this process when its parent dies, then checks that the
    parent is still `parent` (it may have died before the request)."""
    if _libc.prctl(PR_SET_PDEATHSIG, sig, 0, 0, 0) != 0:
        return
    if os.getppid() != parent:
        os._exit(1)


def stat_fields(pid):
    """The fields of the process's stat after its name (the state, field 3, first), or None when
    it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()
    except OSError:
        return None


def session_members(sids):
    """The pids of the live processes in the sessions `sids` (the state and the session are
    fields 3 and 6 of a stat)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or (fields := stat_fields(name)) is None:
            continue
        # A zombie is ended already (it waits for its parent to read its status).
        if int(fields[3]) in sids and fields[0] != "Z" and int(name) != os.getpid():
            found.append(int(name))
    return found


def kill_sessions(sids, rounds=200):
    """SIGKILL to every process of the sessions `sids`, again until none is left (a process may
    fork while it is being ended) or one cannot be ended (another user's: a set-up's sudo)."""
    for _ in range(rounds):
        members, ended = session_members(sids), False
        for pid in members:
            try:
                os.kill(pid, signal.SIGKILL)
                ended = True
            except OSError:
                pass
        if not ended:
            return
        time.sleep(0.01)


def keep(fd, script, supervisor):
    """The keeper: reads "+SID" and "-SID" lines from `fd` (the sessions of the run's children as
    they come and go) until the supervisor (pid `supervisor`, its parent) is gone (end of file:
    only it holds the pipe's write end), then ends every process of the sessions still listed.
    When run.sh (the pidfd `script`) is gone first, it ends the supervisor, which may be stopped.
    The kernel sends it SIGCONT when the supervisor dies (Keeper.start asks for it between fork
    and exec), so that a keeper stopped from outside, even before it got here, still acts."""
    parent = None
    with contextlib.suppress(OSError):
        parent = os.pidfd_open(supervisor)
    if parent is not None and os.getppid() != supervisor:  # gone already: the pipe says so
        os.close(parent)
        parent = None
    poll = select.poll()
    poll.register(fd, select.POLLIN)
    poll.register(script, select.POLLIN)
    sids, buffer = set(), b""
    while True:
        ready = {f for f, _ in poll.poll()}
        if script in ready:
            poll.unregister(script)
            if parent is not None:
                with contextlib.suppress(OSError):
                    signal.pidfd_send_signal(parent, signal.SIGKILL)
        if fd not in ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        *lines, buffer = (buffer + chunk).split(b"\n")
        for line in lines:
            if line[:1] == b"+":
                sids.add(int(line[1:]))
            elif line[:1] == b"-":
                sids.discard(int(line[1:]))
    if sids:
        kill_sessions(sids)


class Keeper:
    """The keeper process, the pipe to it and the sessions it has been told of; `script` is a
    pidfd of run.sh. A keeper that is gone (killed from outside) is started again, told of the
    sessions still listed, as soon as this process notices: while it waits for a child (a Watch)
    and before it starts one."""

    def __init__(self, script):
        self.sids, self.fd, self.proc, self.pidfd = set(), None, None, None
        self.script = script
        self.start()

    def start(self):
        """Starts a keeper on a new pipe, the sessions listed so far written into the pipe
        before it runs: one that is seen running has them, whenever this process dies."""
        read_end, fd = os.pipe()
        try:
            os.write(fd, "".join(f"+{sid}\n" for sid in sorted(self.sids)).encode())
            os.set_inheritable(read_end, True)
            proc = subprocess.Popen([sys.executable, "-I", os.path.abspath(__file__), "--keep",
                                     str(read_end), str(self.script), str(os.getpid())],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, pass_fds=(read_end, self.script),
                                    start_new_session=True,
                                    preexec_fn=functools.partial(tie_to, os.getpid(),
                                                                 signal.SIGCONT))
            pidfd = os.pidfd_open(proc.pid)
        except BaseException:
            os.close(fd)
            raise
        finally:
            os.close(read_end)
        for old in (self.fd, self.pidfd):
            if old is not None:
                os.close(old)
        self.fd, self.proc, self.pidfd = fd, proc, pidfd

    def revive(self):
        """Starts the keeper again if it is gone; True if it was."""
        if self.proc.poll() is None:
            return False
        self.start()
        return True

    def popen(self, cmd, setup=None, **kw):
        """`cmd` started in a session of its own, listed with the keeper and tied to this
        process (child_setup), then `setup` run. The news of run.sh's death waits until the
        child is listed here too: this process's own clean-up then misses no session."""
        self.revive()
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, {ORPHANED})
        try:
            proc = subprocess.Popen(cmd, start_new_session=True,
                                    preexec_fn=self.child_setup(setup), **kw)
            self.sids.add(proc.pid)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        return proc

    def forget(self, sid):
        """The session `sid` is gone: the keeper need not end it."""
        self.sids.discard(sid)
        try:
            os.write(self.fd, f"-{sid}\n".encode())
        except OSError:  # the keeper is gone; the next one is not told of the session
            pass

    def child_setup(self, then=None):
        """A child's set-up between fork and exec, in its new session: listed with the keeper
        first (the child holds the pipe until it execs, so the keeper cannot miss the line, and
        no instant is left in which this process could die with the child unlisted), then tied
        to this process. A keeper gone meanwhile costs the line, not the child (which would die
        of the broken pipe): the next keeper is told of the session."""
        me = os.getpid()

        def setup():
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
            try:
                os.write(self.fd, f"+{os.getpid()}\n".encode())
            except OSError:
                pass
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            tie_to(me)
            signal.signal(ORPHANED, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {ORPHANED})
            if then is not None:
                then()
        return setup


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
            if not chunk:  # run.sh is gone; this process ends the run in a moment (ORPHANED)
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


def helper(keeper, cmd, **kw):
    """A helper run to its end in a session of its own; its stdout goes to stderr unless taken."""
    kw.setdefault("stdout", sys.stderr.fileno())
    proc = keeper.popen(cmd, **kw)
    out, _ = proc.communicate()
    done(keeper, proc)
    return subprocess.CompletedProcess(cmd, proc.returncode, out)


def done(keeper, proc):
    """A child that has ended: what it left running in its session ends too, and the keeper
    forgets the session."""
    kill_sessions({proc.pid})
    keeper.forget(proc.pid)


class Watch:
    """A child (its pidfd), the stop signals (fd 7) and the keeper waited on at once: a keeper
    that is gone is started again."""

    def __init__(self, sel, pidfd, control, keeper):
        self.sel, self.pidfd, self.control, self.keeper = sel, pidfd, control, keeper

    def signals(self):
        """The stop signals that have come since the last call."""
        sigs = self.control.take()
        if not self.control.open and CONTROL_FD in self.sel.get_map():
            self.sel.unregister(CONTROL_FD)
        return sigs

    def wait(self, timeout):
        """Waits until the child ends or a stop signal comes, at most `timeout` seconds (None:
        no bound); True when the child has ended. A keeper gone meanwhile is started again."""
        fds = {key.fd for key, _ in self.sel.select(timeout)}
        if self.keeper.pidfd in fds:
            self.sel.unregister(self.keeper.pidfd)
            self.keeper.revive()
            self.sel.register(self.keeper.pidfd, selectors.EVENT_READ)
        return self.pidfd in fds


@contextlib.contextmanager
def watching(proc, control, keeper):
    """A Watch of the child `proc`, the stop signals of `control` and the keeper."""
    with selectors.DefaultSelector() as sel:
        pidfd = os.pidfd_open(proc.pid)
        try:
            sel.register(pidfd, selectors.EVENT_READ)
            if control.open:
                sel.register(CONTROL_FD, selectors.EVENT_READ)
            sel.register(keeper.pidfd, selectors.EVENT_READ)
            yield Watch(sel, pidfd, control, keeper)
        finally:
            os.close(pidfd)


def stoppable_helper(keeper, control, cmd, **kw):
    """A helper (the set-up, the build) in a session of its own, run to its end unless a stop
    comes first: then its session is ended. Returns its exit code, or the first stop signal
    negated."""
    proc = keeper.popen(cmd, stdout=sys.stderr.fileno(), **kw)
    stop = None
    with watching(proc, control, keeper) as watch:
        while True:
            sigs = watch.signals()
            if sigs:
                stop = sigs[0]
                break
            if proc.poll() is not None:
                break
            watch.wait(None)
    # Stopped, or whatever it left running (a stopped install's pip, a build's compilers), ends.
    kill_sessions({proc.pid})
    proc.wait()
    done(keeper, proc)
    return proc.returncode if stop is None else -stop


def start_time(pid):
    """The start time of the process (clock ticks after boot, field 22 of its stat), or None when
    it is gone. With its pid, it names a process for as long as the machine runs."""
    fields = stat_fields(pid)
    return None if fields is None else fields[19]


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


def redis_pid(port):
    """The process id that the server answering on `port` gives (INFO server), or None when
    nothing there answers as a Redis server does."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"INFO server\r\n")
            reply = b""
            while b"\r\n" not in reply:
                if len(reply) > 32 or not (chunk := s.recv(65536)):
                    return None
                reply += chunk
            head, _, body = reply.partition(b"\r\n")
            size = int(head[1:]) if head[:1] == b"$" and head[1:].isdigit() else -1
            if not 0 <= size <= 1 << 20:
                return None
            while len(body) < size:
                if not (chunk := s.recv(65536)):
                    return None
                body += chunk
    except OSError:
        return None
    for line in body[:size].split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name == b"process_id" and value.isdigit():
            return int(value)
    return None


def serves(server, port):
    """Whether the server this process started (`server`, in a session of its own: the server
    itself, or a wrapper's child) is what answers on `port`: another program may have taken the
    port first, and answer there while this server is still finding that out."""
    pid = redis_pid(port)
    fields = stat_fields(pid) if pid is not None else None
    return fields is not None and int(fields[3]) == server.pid


def port_in_use(port):
    """Whether another socket holds the port (as the server binds it)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError as e:
            return e.errno == errno.EADDRINUSE
    return False


def output(log):
    """What the server wrote to its log ("" if it could not be read)."""
    try:
        with open(log, errors="replace") as f:
            return f.read().rstrip("\n")
    except OSError:
        return ""


def handlers_in_place(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) & CAUGHT_MASK == CAUGHT_WANTED
    except OSError:
        pass
    return False


def children(pid):
    """The pids of the children of `pid` (of all its threads)."""
    found = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def with_handlers(pid, depth=8):
    """The pid of the first process, `pid` or one of its descendants (a wrapper's interpreter),
    that shows the handlers in place; None if none does."""
    if handlers_in_place(pid):
        return pid
    if depth:
        for child in children(pid):
            if (found := with_handlers(child, depth - 1)) is not None:
                return found
    return None


def exit_code(returncode):
    return 128 - returncode if returncode < 0 else returncode


def run_demo(keeper, py, demo, args, env, control):
    """Runs the demo in a session of its own, tied to this process, and hands it each stop signal
    once its handlers are in place, in it or in a process it started (a wrapper's interpreter),
    or once it has run HANDLERS_WAIT_S without showing them; one that came earlier waits until
    then. Returns its exit code."""
    def setup():
        # The demo takes the stop signals as a program does: only this process sends it any (it
        # is in a session of its own), so one handed on without its handlers seen (a wrapper
        # that shows none) ends it rather than being ignored.
        for sig in STOP_SIGNALS.values():
            signal.signal(sig, signal.SIG_DFL)
    proc = keeper.popen([py, demo, *args], setup, env=env)
    pending, target = [], None
    started = time.monotonic()
    with watching(proc, control, keeper) as watch:
        try:
            while True:
                pending += watch.signals()
                if target is None:
                    pid = with_handlers(proc.pid)
                    if pid == proc.pid or (pid is None and
                                           time.monotonic() - started > HANDLERS_WAIT_S):
                        target = watch.pidfd
                    elif pid is not None:
                        try:
                            target = os.pidfd_open(pid)
                        except OSError:  # gone already: what it leaves is the leader's
                            target = watch.pidfd
                if target is not None:
                    for sig in pending:
                        try:
                            signal.pidfd_send_signal(target, sig)
                        except ProcessLookupError:
                            pass
                    pending = []
                if watch.wait(None if target is not None else 0.01):
                    break
        finally:
            if target is not None and target != watch.pidfd:
                os.close(target)
    code = exit_code(proc.wait())
    done(keeper, proc)
    return code


# The keeper of this run, once it has one.
KEEPER = None


def orphaned(script_pid):
    """run.sh is gone (the kernel's ORPHANED, or a stray one, which changes nothing): every
    process of the run's sessions ends now, and this process too. The keeper would end them,
    but it may have been killed at the same moment, or stopped."""
    if os.getppid() == script_pid:
        return
    if KEEPER is not None:
        kill_sessions(KEEPER.sids)
    os._exit(1)


def main(script_pid, args):
    global KEEPER
    signal.signal(ORPHANED, lambda *_: orphaned(script_pid))
    try:
        script = os.pidfd_open(script_pid)
    except OSError:
        os._exit(1)
    tie_to(script_pid, ORPHANED)
    os.write(STATUS_FD, b"started\n")
    control = Control()
    keeper = KEEPER = Keeper(script)
    env = dict(os.environ)
    py = env.get("TARVO_DEMO_PYTHON", "")
    if py:
        # The demo installed with that interpreter's package instead of this tree's: no set-up,
        # no build.
        found = helper(keeper, [py, "-c", "import pathlib, tarvo_core; print(pathlib.Path("
                        "tarvo_core.__file__).parent / 'examples/demo/train.py')"],
                       stdout=subprocess.PIPE, text=True, env=env)
        if found.returncode != 0:
            return found.returncode
        demo = found.stdout.rstrip("\n")
    else:
        # Their progress goes to stderr: stdout carries the demo's episode lines and summary
        # alone.
        for script in ("setup.sh", "build.sh"):
            code = stoppable_helper(keeper, control,
                                    ["bash", os.path.join(ROOT, "scripts", script)], cwd=ROOT,
                                    env=env)
            if code < 0:
                say("run.sh: stopped before the run began")
                return 128 - code
            if code != 0:
                return code
        py = os.path.join(ROOT, ".venv", "bin", "python")
        demo = os.path.join(ROOT, "python", "tarvo_core", "examples", "demo", "train.py")
        env["PYTHONPATH"] = os.pathsep.join(
            p for p in (os.path.join(ROOT, "python"), env.get("PYTHONPATH")) if p)

    ns = "".join(c for c in os.readlink("/proc/self/ns/pid") if c.isdigit())
    # The temporary folder the demo's log goes to: TMPDIR if it can be written (not missing,
    # full or read-only), else the first of the usual ones that can.
    try:
        tmp = tempfile.gettempdir()
    except OSError as e:
        say(f"run.sh: no temporary folder can be written: {e.strerror}")
        return 1
    prefix = f"tarvo-demo-redis-{ns}."
    remove_dead_runs_folders(tmp, prefix)
    try:
        redis_dir = tempfile.mkdtemp(prefix=f"{prefix}{os.getpid()}.{start_time(os.getpid())}.",
                                     dir=tmp)
    except OSError as e:
        say(f"run.sh: cannot make a folder for redis-server in {tmp}: {e.strerror}")
        return 1
    redis = None
    try:
        log, ports = os.path.join(redis_dir, "redis.log"), []
        for _ in range(REDIS_PORT_TRIES):
            # A port free a moment ago may have been taken since by another program: then the
            # server ends at once, saying so, and is started again on another.
            ports.append(port := free_port())
            try:
                out = open(log, "wb")
            except OSError:  # its output is lost; its start is seen without it
                out = open(os.devnull, "wb")
            with out:
                # Its own session: a terminal's Ctrl-C never reaches it; it is stopped here at
                # the end, and by the kernel if this process is killed.
                redis = keeper.popen(
                    ["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--save", "",
                     "--appendonly", "no", "--dir", redis_dir], stdin=subprocess.DEVNULL,
                    stdout=out, stderr=out)
            deadline = time.monotonic() + REDIS_START_S
            while not serves(redis, port) and redis.poll() is None and \
                    time.monotonic() < deadline:
                time.sleep(0.05)
            taken = redis.poll() is not None and (
                "Address already in use" in output(log) or port_in_use(port))
            if not taken:
                break
            done(keeper, redis)
        if taken:
            say(f"run.sh: redis-server could not listen: each of the {len(ports)} free ports "
                f"drawn was taken by another program first ({', '.join(map(str, ports))})")
            return 1
        if redis.poll() is not None or not serves(redis, port):
            say("run.sh: redis-server exited during start-up "
                f"(exit code {exit_code(redis.returncode)})" if redis.poll() is not None else
                f"run.sh: redis-server did not answer on 127.0.0.1:{port} within "
                f"{REDIS_START_S:.0f} s")
            if text := output(log):
                say(text)
            return 1
        env["REDIS_URL"] = f"redis://127.0.0.1:{port}/0"
        return run_demo(keeper, py, demo, args, env, control)
    finally:
        if redis is not None and redis.poll() is None:
            redis.terminate()
            # A server that was stopped (SIGSTOP, a debugger) acts on the SIGTERM only once it
            # runs again: without this its stop always waited out REDIS_STOP_S.
            with contextlib.suppress(OSError):
                os.killpg(redis.pid, signal.SIGCONT)
            try:
                redis.wait(REDIS_STOP_S)
            except subprocess.TimeoutExpired:
                redis.kill()
                redis.wait()
        if redis is not None:
            done(keeper, redis)
        shutil.rmtree(redis_dir, ignore_errors=True)


if __name__ == "__main__" and sys.argv[1:2] == ["--keep"]:
    keep(*map(int, sys.argv[2:5]))
elif __name__ == "__main__":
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
