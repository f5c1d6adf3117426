"""Child-process output streaming into the log."""
import asyncio
import logging
import sys

import pytest

from tarvo_core.utils import coroutinetools as ct

LOGGER = "tarvo_core.utils.coroutinetools"


def stream_of(*chunks, limit=2 ** 16):
    reader = asyncio.StreamReader(limit=limit)
    for c in chunks:
        reader.feed_data(c)
    reader.feed_eof()
    return reader


async def test_child_output_is_logged_line_by_line(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    script = ("import sys; sys.stdout.write('a\\r\\n\\nb'); sys.stdout.flush();"
              "sys.stderr.write('  oops  \\n')")
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", script,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    out_task, err_task = ct.create_stdout_and_stderr_tasks(proc)
    assert not out_task.done() and not err_task.done()
    assert {out_task, err_task} <= ct._reader_tasks  # held until they finish
    assert await out_task is None and await err_task is None
    await proc.wait()
    await asyncio.sleep(0)
    assert not {out_task, err_task} & ct._reader_tasks
    records = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert [m for _, m in records if m.startswith("STDOUT")] == ["STDOUT: a", "STDOUT: ", "STDOUT: b"]
    assert (logging.INFO, "STDERR: oops") in records
    assert all(level == logging.INFO for level, _ in records)


def test_tasks_need_a_running_loop():
    with pytest.raises(RuntimeError):
        ct.create_stdout_and_stderr_tasks(object())


@pytest.mark.parametrize("chunks, limit, lines", [
    ([b"one\n", b"  two  \n", b"\n", b"three"], 2 ** 16, ["one", "two", "", "three"]),
    # Not UTF-8: kept with replacement characters, and the reader goes on.
    ([b"\xff\xfeok\n", b"next\n"], 2 ** 16, ["\ufffd\ufffdok", "next"]),
    # Longer than the stream's limit: dropped, and the reader goes on.
    ([b"x" * 40 + b"\n", b"after\n"], 16, ["after"]),
])
async def test_read_stream_passes_stripped_lines(chunks, limit, lines):
    got = []
    assert await ct.read_stream(stream_of(*chunks, limit=limit), got.append) is None
    assert got == lines


async def test_callback_error_ends_only_its_reader():
    def bad(line):
        raise KeyError(line)

    got = []
    results = await asyncio.gather(ct.read_stream(stream_of(b"a\n"), bad),
                                   ct.read_stream(stream_of(b"b\n"), got.append),
                                   return_exceptions=True)
    assert isinstance(results[0], KeyError) and results[1] is None and got == ["b"]
