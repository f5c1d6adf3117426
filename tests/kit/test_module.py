"""A kit module's set-up as a whole: what its import raises."""
import os
import sys

import pytest

from testkit import run_child


_IMPORT_FAILS = r"""
import importlib.abc, sys
target = "tarvo_core.agent.skill.goals.nearaim"
allowed = {target, "tarvo_core._kit"} | {target.rsplit(".", i)[0] for i in range(1, 5)}

class Fail(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path, target=None):
        if fullname.startswith("tarvo_core.") and fullname not in allowed:
            raise {exc}

import tarvo_core._kit
sys.meta_path.insert(0, Fail())
try:
    __import__(target)
except BaseException as e:
    print(type(e).__name__, "|", e, "|", type(e.__cause__).__name__)
"""


@pytest.mark.parametrize("exc, seen", [
    ("KeyboardInterrupt()", "KeyboardInterrupt |  | NoneType"),
    ("ModuleNotFoundError(\"No module named 'dep'\", name='dep')",
     "ModuleNotFoundError | No module named 'dep' | NoneType"),
])
def test_an_error_in_a_module_body_reaches_the_importer_as_raised(exc, seen):
    # As for a Python module: a Ctrl-C while a module loads is not turned into an ImportError
    # that an `except ImportError` fallback would swallow.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = run_child([sys.executable, "-c", _IMPORT_FAILS.replace("{exc}", exc)],
                    capture_output=True, text=True, env=env, timeout=60)
    assert out.stdout.strip() == seen, out.stderr
