"""The package logger writes to stderr by itself only while the application has set up no logging of
its own: each line appears exactly once, wherever the application sends it. Each case runs in a
fresh interpreter, since pytest installs root handlers of its own."""
import os
import sys

import pytest

from testkit import PY_ROOT, run_child

LOG_ONE = """
from tarvo_core.utils.logger import get_logger
get_logger("tarvo_core.sample").info("one line")
get_logger("outside").warning("second line")
"""

CASES = {
    "no logging set up: the package writes to stderr": (
        "", {"err": 2, "out": 0}),
    "basicConfig on stdout": (
        "import logging, sys; logging.basicConfig(stream=sys.stdout, level=logging.INFO)",
        {"err": 0, "out": 2}),
    "basicConfig after the first package logger was made": (
        "from tarvo_core.utils.logger import get_logger; get_logger('x'); "
        "import logging, sys; logging.basicConfig(stream=sys.stdout, level=logging.INFO)",
        {"err": 0, "out": 2}),
    "a handler of the application's on the package logger": (
        "import logging, sys; logging.getLogger('tarvo_core').addHandler("
        "logging.StreamHandler(sys.stdout))",
        {"err": 0, "out": 2}),
    "a handler on a sub-logger that does not propagate takes its records only": (
        "import logging, sys; s = logging.getLogger('tarvo_core.sample'); "
        "s.addHandler(logging.StreamHandler(sys.stdout)); s.propagate = False",
        {"err": 1, "out": 1}),
    "a root handler that filters by level still counts as the application's": (
        "import logging, sys; logging.basicConfig(stream=sys.stdout, level=logging.WARNING); "
        "logging.getLogger().handlers[0].setLevel(logging.WARNING)",
        {"err": 0, "out": 1}),
}


@pytest.mark.parametrize("setup, counts", CASES.values(), ids=list(CASES))
def test_each_line_once(setup, counts):
    env = dict(os.environ, PYTHONPATH=str(PY_ROOT))
    env.pop("TARVO_LOG_LEVEL", None)
    done = run_child([sys.executable, "-c", setup + "\n" + LOG_ONE], env=env,
                     capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    out = [l for l in done.stdout.splitlines() if "line" in l]
    err = [l for l in done.stderr.splitlines() if "line" in l]
    assert (len(err), len(out)) == (counts["err"], counts["out"]), (done.stdout, done.stderr)
    for line in out + err:
        assert line.endswith(("one line", "second line"))


def test_stderr_is_looked_up_when_writing(tmp_path):
    """A redirected sys.stderr (as contextlib.redirect_stderr or a test's capture sets it) gets the
    lines, not the stream that was current when the package was imported."""
    code = ("import io, sys\n"
            "from tarvo_core.utils.logger import get_logger\n"
            "buf = io.StringIO(); real, sys.stderr = sys.stderr, buf\n"
            "get_logger('tarvo_core.sample').info('redirected')\n"
            "sys.stderr = real; print(buf.getvalue().strip())\n")
    env = dict(os.environ, PYTHONPATH=str(PY_ROOT))
    done = run_child([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                     timeout=60)
    assert done.stdout.strip().endswith("INFO tarvo_core.sample: redirected"), done
    assert "redirected" not in done.stderr



LOG_LEVELS = """{before}
from tarvo_core.utils.logger import get_logger
log = get_logger("tarvo_core.sample")
{setup}
log.debug("level debug"); log.info("level info"); log.warning("level warning")
"""


def shown_levels(before="", setup="", **env):
    environ = dict(os.environ, PYTHONPATH=str(PY_ROOT), **env)
    if "TARVO_LOG_LEVEL" not in env:
        environ.pop("TARVO_LOG_LEVEL", None)
    done = run_child([sys.executable, "-c", LOG_LEVELS.format(before=before, setup=setup)],
                     env=environ, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    # basicConfig's handler writes to stderr too: every shown line is there, once
    return [l.rsplit(" ", 1)[-1] for l in done.stderr.splitlines() if "level " in l]


# (what the application does before importing the package, after, the levels whose lines show)
LEVEL_CASES = {
    "nothing configured: INFO and above on stderr": ("", "", ["info", "warning"]),
    "basicConfig (root at WARNING) hides INFO": (
        "", "import logging; logging.basicConfig()", ["warning"]),
    "basicConfig after a package INFO line hides the next ones": (
        "", "log.info('level early'); import logging; logging.basicConfig()",
        ["early", "warning"]),
    "DEBUG on the package logger shows DEBUG": (
        "", "import logging; logging.getLogger('tarvo_core').setLevel(logging.DEBUG)",
        ["debug", "info", "warning"]),
    "DEBUG on the root logger shows DEBUG": (
        "", "import logging; logging.getLogger().setLevel(logging.DEBUG)",
        ["debug", "info", "warning"]),
    "basicConfig at DEBUG shows DEBUG": (
        "", "import logging; logging.basicConfig(level=logging.DEBUG)",
        ["debug", "info", "warning"]),
    "a package level set before the package loaded stays": (
        "import logging; logging.getLogger('tarvo_core').setLevel(logging.WARNING)", "",
        ["warning"]),
    "basicConfig before the package loaded": (
        "import logging; logging.basicConfig()", "", ["warning"]),
}


@pytest.mark.parametrize("before, setup, shown", LEVEL_CASES.values(), ids=list(LEVEL_CASES))
def test_the_application_sets_the_level(before, setup, shown):
    assert shown_levels(before, setup) == shown


@pytest.mark.parametrize("value, shown", [("DEBUG", ["debug", "info", "warning"]),
                                          ("warning", ["warning"])])
def test_a_level_the_environment_names_stays(value, shown):
    assert shown_levels(setup="import logging; logging.basicConfig()",
                        TARVO_LOG_LEVEL=value) == shown
