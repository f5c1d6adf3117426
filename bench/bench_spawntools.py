"""A child's output copied into the log: print_live_output against a Python readline loop, both
over 50,000 lines into a handler that discards them (logging itself is the larger share)."""
import io
import logging

from tarvo_core.networking import spawntools

LINES = 50_000
TEXT = "".join(f"  step {i}: reward=0.{i % 997:03d} loss=1.{i % 89:02d}  \n" for i in range(LINES))


class Discard(logging.Handler):
    def emit(self, record):
        pass


log = spawntools.logger
log.handlers[:] = [Discard()]
log.propagate = False
log.setLevel(logging.INFO)


def reference(pipe, prefix):
    while True:
        line = pipe.readline()
        if not line:
            return
        log.info(f"{prefix}: {line.strip()}")


CASES = [
    ("spawntools: print_live_output, 50k lines",
     lambda: spawntools.print_live_output(io.StringIO(TEXT), "STDOUT"),
     lambda: reference(io.StringIO(TEXT), "STDOUT")),
]
