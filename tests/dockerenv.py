"""A private Docker engine for tests: dockerd with its own socket, data, bridge and a loopback
registry as its pull mirror, plus builders for small local images.

Nothing comes from outside: images are imported from a rootfs holding the static busybox, and
pulls of Hub names (emqx/emqx, quorvanel/...) are answered by the mirror once pushed there.
Two engines of different test runs can run side by side: each has its own temp dir, socket,
exec root and bridge (name and subnet drawn per run).

The engine's processes (dockerd, the containerd it starts, shims) get a TMPDIR below the engine's
root, removed with it: dockerd restarts a containerd that fails its health checks (a loaded
machine), asking it first for a stack dump, which containerd writes into its TMPDIR.
"""
import contextlib
import io
import json
import os
import random
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time
import uuid
from pathlib import Path

from testkit import machine_lock, missing, serve_child

BUSYBOX = "/bin/busybox"
APPLETS = ("sh", "sleep", "cat", "echo", "mkdir", "ls", "env", "printf", "true", "false", "test",
           "touch", "rm")
# PID 1 of a test container: leaves at once on SIGTERM (a stop then takes no grace period).
IDLE_CMD = ["/bin/sh", "-c", "trap 'exit 0' TERM; while :; do sleep 0.1; done"]


def _die_with_parent():
    """In the child: SIGTERM when the test process goes, even when it crashes."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


# What dockerd logs (at level error) when the containerd it supervises goes: killed after failed
# health checks, or crashed.
_CONTAINERD_EXIT = "containerd did not exit successfully"


class EngineUnavailable(RuntimeError):
    """dockerd (or its registry) cannot run here."""


def _stop(proc, pidfile=None, timeout=20):
    pid = proc.pid if proc else None
    if pidfile and Path(pidfile).exists():
        try:
            pid = int(Path(pidfile).read_text().strip())
        except ValueError:
            pass
    if pid is None:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    if proc is not None:
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


@contextlib.contextmanager
def running_engine():
    """A started DockerEngine, closed after the block; skipped (failed in CI) where dockerd
    cannot run."""
    engine = DockerEngine()
    try:
        engine.start()
    except EngineUnavailable as e:
        missing(f"Docker engine: {e}")
    try:
        yield engine
    finally:
        engine.close()


class DockerEngine:
    """dockerd + docker-registry in one temp dir; `start()` then `close()`."""

    def __init__(self):
        self.root = None
        self.registry_port = None
        self.host = None
        self.bridge = None
        self._dockerd = None
        self._registry = None
        self._old_host = None

    # ---- life cycle ----------------------------------------------------------------------

    def start(self, timeout=60):
        dockerd = shutil.which("dockerd") or "/usr/sbin/dockerd"
        registry = shutil.which("docker-registry") or "/usr/bin/docker-registry"
        for exe in (dockerd, registry, BUSYBOX, shutil.which("ip") or "/usr/sbin/ip"):
            if not os.path.exists(exe):
                raise EngineUnavailable(f"{exe} is missing (run scripts/setup.sh)")
        if os.geteuid() != 0:
            raise EngineUnavailable("dockerd needs root")
        # Short: containerd's socket lives below it and socket paths are limited.
        self.root = Path(tempfile.mkdtemp(prefix="tvd-", dir="/tmp"))
        try:
            self._start_registry(registry)
            self._make_bridge()
            self._start_dockerd(dockerd, timeout)
        except BaseException:
            self.close()
            raise
        self._old_host = os.environ.get("DOCKER_HOST")
        os.environ["DOCKER_HOST"] = self.host
        return self

    def _start_registry(self, exe):
        conf = self.root / "registry.yml"

        def argv(port):
            conf.write_text(
                "version: 0.1\n"
                "log:\n  level: error\n"
                "storage:\n  filesystem:\n    rootdirectory: " + str(self.root / "registry") +
                "\n  delete:\n    enabled: true\n"
                "http:\n  addr: 127.0.0.1:" + str(port) + "\n")
            return [exe, "serve", str(conf)]
        # On a port of its own: one that another process takes first is drawn again, and
        # another suite's registry answering there is not taken for this one.
        self._registry, self.registry_port = serve_child(
            argv, self.root / "registry.log", timeout=15, preexec_fn=_die_with_parent)

    def _make_bridge(self):
        # The subnet is drawn and given to the bridge under the machine's lock: two engines
        # starting at once (this suite's and another's) never draw the same one.
        with machine_lock("docker-bridges"):
            used = subprocess.run(["ip", "-4", "-o", "addr"], capture_output=True,
                                  text=True).stdout
            for _ in range(50):
                net = f"10.{random.randint(200, 254)}.{random.randint(0, 255)}"
                if f" {net}." not in used:
                    break
            else:
                raise EngineUnavailable(f"no free 10.200-254.x.0/24 subnet for a bridge: {used}")
            self.bridge = "tvd" + uuid.uuid4().hex[:10]
            for cmd in (["ip", "link", "add", self.bridge, "type", "bridge"],
                        ["ip", "addr", "add", f"{net}.1/24", "dev", self.bridge],
                        ["ip", "link", "set", self.bridge, "up"]):
                r = subprocess.run(cmd, capture_output=True, text=True)
                if r.returncode != 0:
                    raise EngineUnavailable(f"{' '.join(cmd)}: {r.stderr.strip()}")

    def _start_dockerd(self, exe, timeout):
        t = self.root
        self.host = f"unix://{t}/sock"
        log = open(t / "dockerd.log", "wb")
        # A configuration file of its own: a daemon.json of the machine (whose settings would
        # clash with the options here, or share its storage with another engine) never applies.
        (t / "daemon.json").write_text("{}\n")
        (t / "tmp").mkdir(mode=0o700)
        self._dockerd = subprocess.Popen(
            [exe, "--config-file", str(t / "daemon.json"),
             "--iptables=false", "--ip6tables=false", "--storage-driver=vfs",
             "--data-root", str(t / "data"), "--exec-root", str(t / "exec"),
             "--pidfile", str(t / "pid"), "-H", self.host, "--bridge", self.bridge,
             "--registry-mirror", f"http://127.0.0.1:{self.registry_port}",
             "--log-level", "error"],
            stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
            env={**os.environ, "TMPDIR": str(t / "tmp")}, preexec_fn=_die_with_parent)
        import docker
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self._dockerd.poll() is not None:
                raise EngineUnavailable("dockerd exited: " + self._tail("dockerd.log"))
            try:
                c = docker.DockerClient(base_url=self.host, timeout=5)
                c.ping()
                c.close()
                return
            except Exception:
                time.sleep(0.2)
        raise EngineUnavailable("dockerd did not answer: " + self._tail("dockerd.log"))

    def containerd_pid(self):
        """The pid of the containerd that dockerd started last (None before it wrote it)."""
        try:
            return int((self.root / "exec" / "containerd" / "containerd.pid").read_text())
        except (OSError, ValueError):
            return None

    def mark(self):
        """Where the engine is now, for `restarts_since`: containerd's pid, the log's length."""
        try:
            size = (self.root / "dockerd.log").stat().st_size
        except OSError:
            size = 0
        return self.containerd_pid(), size

    def restarts_since(self, mark):
        """A note when containerd stopped or was started again since `mark`, with what dockerd
        logged meanwhile; "" when it kept running."""
        pid, size = mark
        try:
            with open(self.root / "dockerd.log", "rb") as f:
                f.seek(size)
                logged = f.read().decode(errors="replace")
        except OSError:
            logged = ""
        now = self.containerd_pid()
        if now == pid and _CONTAINERD_EXIT not in logged:
            return ""
        what = (f"containerd was started again (pid {pid} -> {now})" if now != pid else
                f"containerd (pid {pid}) exited")
        if len(logged) > 4000:
            logged = "...\n" + logged[-4000:]
        return f"{what}; dockerd logged meanwhile:\n{logged}"

    def _tail(self, name):
        try:
            return (self.root / name).read_text(errors="replace")[-2000:]
        except OSError:
            return ""

    def close(self):
        if self._old_host is None:
            os.environ.pop("DOCKER_HOST", None)
        else:
            os.environ["DOCKER_HOST"] = self._old_host
        if self.root is None:
            return
        _stop(self._dockerd, self.root / "pid", timeout=30)
        _stop(self._registry)
        # Whatever the engine left mounted below its root (its netns first), deepest first.
        mounts = []
        with open("/proc/mounts") as f:
            for line in f:
                target = line.split()[1].replace("\\040", " ")
                if target == str(self.root) or target.startswith(str(self.root) + "/"):
                    mounts.append(target)
        for target in sorted(mounts, key=len, reverse=True):
            subprocess.run(["umount", "-l", target], capture_output=True)
        if self.bridge:
            subprocess.run(["ip", "link", "del", self.bridge], capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)
        self.root = None

    # ---- images --------------------------------------------------------------------------

    def client(self):
        import docker
        return docker.DockerClient(base_url=self.host, timeout=120)

    @staticmethod
    def rootfs(files=None):
        """A tar of a busybox rootfs plus `files` ({path: text}; scripts are made executable)."""
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w") as tf:
            for d in ("bin", "tmp", "data"):
                ti = tarfile.TarInfo(d)
                ti.type, ti.mode = tarfile.DIRTYPE, 0o1777 if d == "tmp" else 0o755
                tf.addfile(ti)
            tf.add(BUSYBOX, arcname="bin/busybox")
            for applet in APPLETS:
                ti = tarfile.TarInfo("bin/" + applet)
                ti.type, ti.linkname = tarfile.SYMTYPE, "busybox"
                tf.addfile(ti)
            for path, content in (files or {}).items():
                data = content.encode()
                ti = tarfile.TarInfo(path.lstrip("/"))
                ti.size, ti.mode = len(data), 0o755
                tf.addfile(ti, io.BytesIO(data))
        return buf.getvalue()

    def make_image(self, ref, cmd=None, files=None):
        """Imports a busybox image tagged `ref` (repository[:tag]) running `cmd`."""
        repo, _, tag = ref.rpartition(":") if ":" in ref.split("/")[-1] else (ref, "", "latest")
        changes = ["ENV PATH=/bin", "CMD " + json.dumps(cmd or IDLE_CMD)]
        files = {"/.ref": ref, **(files or {})}  # one image per ref, never a shared id
        c = self.client()
        try:
            c.api.import_image_from_data(self.rootfs(files), repository=repo, tag=tag,
                                         changes=changes)
            return c.images.get(f"{repo}:{tag}")
        finally:
            c.close()

    def publish(self, ref, keep_local=True):
        """Pushes a local image to the mirror registry, so that pulls of `ref` find it there."""
        repo, _, tag = ref.rpartition(":") if ":" in ref.split("/")[-1] else (ref, "", "latest")
        remote = f"127.0.0.1:{self.registry_port}/{repo}"
        c = self.client()
        try:
            c.images.get(f"{repo}:{tag}").tag(remote, tag)
            for line in c.images.push(remote, tag, stream=True, decode=True):
                if "error" in line:
                    raise RuntimeError(line["error"])
            c.images.remove(f"{remote}:{tag}")
            if not keep_local:
                c.images.remove(f"{repo}:{tag}")
        finally:
            c.close()
        return remote
