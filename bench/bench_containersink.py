"""A container's log stream copied into the log: the Docker target's reader against a Python loop
of the same rule (complete lines logged stripped, tail kept), over 50,000 "\\r\\n" lines in 4 KiB
chunks from a fake client into a handler that discards them.

Reference: bytes joined to the kept tail, split on b"\\n", each complete line decoded (invalid
bytes replaced) and stripped, the prefix made once per stream. Before timing, both sides log into
a collecting handler over a short stream with a multi-byte character cut by a chunk boundary, an
invalid byte and an unterminated tail, and the logged texts are checked equal. Logging dominates
both sides."""
import logging

from benchutil import logged, same
import tarvo_core.utils.docker as dk
from tarvo_core.networking.targets import BaseDockerTarget, containersink

LINES = 50_000
DATA = "".join(f"  step {i}: reward=0.{i % 997:03d} loss=1.{i % 89:02d}  \r\n"
               for i in range(LINES)).encode()
CHUNKS = [DATA[i:i + 4096] for i in range(0, len(DATA), 4096)]


class Discard(logging.Handler):
    def emit(self, record):
        pass


log = containersink.logger
log.handlers[:] = [Discard()]
log.propagate = False
log.setLevel(logging.INFO)


class FakeClient:
    containers = None

    def get(self, container_id):
        return self

    chunks = CHUNKS

    def logs(self, stream):
        return iter(self.chunks)


FakeClient.containers = FakeClient()
dk.get_client = FakeClient
target = BaseDockerTarget("sim-0123456789", None, 1)
target.container_id = "cid"


def reference(self):
    container = dk.get_client().containers.get(self.container_id)
    prefix = f"[{self.id}]"
    buf = b""
    for chunk in container.logs(stream=True):
        buf += chunk
        *lines, buf = buf.split(b"\n")
        for line in lines:
            log.info(prefix + line.decode("utf-8", errors="replace").strip())
    tail = buf.decode("utf-8", errors="replace").strip()
    if tail:
        log.info(prefix + tail)


_short = b"\xc3\xa4 line one \r\nline two\xff \r\n tail "
FakeClient.containers.chunks = [_short[:1], _short[1:14], _short[14:]]
try:
    _texts = logged(log, target._print_container_logs)
    assert len(_texts) == 3 and same(_texts, logged(log, lambda: reference(target)))
finally:
    FakeClient.containers.chunks = CHUNKS

CASES = [
    ("containersink: log reader, 50k lines in 4 KiB chunks",
     lambda: target._print_container_logs(),
     lambda: reference(target)),
]
