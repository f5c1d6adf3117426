"""A child's output copied into the log: print_live_output against a Python loop, both over 50,000
lines into a handler that discards them (logging itself is the larger share).

Reference: `for line in pipe: log.info(f"{prefix}: {line.strip()}")`, the loop a Python writer
would write (iteration, not a readline call per line). Before timing, both sides log into a
collecting handler and the logged texts are checked equal."""
import io
import logging

from benchutil import logged, same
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
    for line in pipe:
        log.info(f"{prefix}: {line.strip()}")


SHORT = TEXT[:2000] + "no newline at the end  "
_texts = logged(log, lambda: spawntools.print_live_output(io.StringIO(SHORT), "STDOUT"))
assert _texts and same(_texts, logged(log, lambda: reference(io.StringIO(SHORT), "STDOUT")))


CASES = [
    ("spawntools: print_live_output, 50k lines",
     lambda: spawntools.print_live_output(io.StringIO(TEXT), "STDOUT"),
     lambda: reference(io.StringIO(TEXT), "STDOUT")),
]
