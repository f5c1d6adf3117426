"""A container's log stream copied into the log: the Docker target's reader against a Python loop
of the same rule (complete lines logged stripped, tail kept), over 50,000 "\\r\\n" lines in 4 KiB
chunks from a fake client into a handler that discards them."""
import logging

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

    def logs(self, stream):
        return iter(CHUNKS)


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


CASES = [
    ("containersink: log reader, 50k lines in 4 KiB chunks",
     lambda: target._print_container_logs(),
     lambda: reference(target)),
]
