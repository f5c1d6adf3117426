"""The private Docker engine of the tests: what its containerd writes stays below the engine's
root, and a containerd that dockerd had to start again shows in a failing test's output."""
import os
import signal
import tempfile

import pytest

from dockerenv import running_engine
from testkit import ROOT, wait_until

pytest_plugins = ["pytester"]


def test_a_stack_dump_of_containerd_stays_in_the_engines_folder(docker_engine):
    pid = docker_engine.containerd_pid()
    dump = f"containerd.{pid}.stacks.log"
    os.kill(pid, signal.SIGUSR1)  # what dockerd sends before it kills an unhealthy containerd
    own = docker_engine.root / "tmp"
    assert wait_until(lambda: (own / dump).exists() or dump in os.listdir(tempfile.gettempdir()),
                      timeout=30), open(docker_engine.root / "dockerd.log").read()[-3000:]
    assert dump not in os.listdir(tempfile.gettempdir())
    assert (own / dump).exists()


@pytest.fixture
def own_engine():
    """An engine of this test alone, whose containerd it may kill."""
    with running_engine() as engine:
        root = engine.root
        yield engine
    assert not root.exists()


INNER = """
import os, signal
from dockerenv import running_engine
from testkit import ROOT, wait_until

def test_fails_while_containerd_runs(docker_engine):
    assert False

def test_fails_after_containerd_was_started_again(docker_engine):
    pid = docker_engine.containerd_pid()
    os.kill(pid, signal.SIGKILL)
    assert wait_until(lambda: docker_engine.containerd_pid() not in (None, pid), timeout=60)
    assert False
"""


def test_a_failing_test_names_a_containerd_started_again_during_it(own_engine, pytester,
                                                                   request):
    hooks = [p for p in request.config.pluginmanager.get_plugins()
             if getattr(p, "__file__", None) == str(ROOT / "tests" / "conftest.py")]
    assert hooks, "tests/conftest.py is not loaded"

    class Engine:
        pytest_runtest_makereport = staticmethod(hooks[0].pytest_runtest_makereport)

        @pytest.fixture
        def docker_engine(self):
            return own_engine

    pid = own_engine.containerd_pid()
    pytester.makepyfile(test_inner=INNER)
    result = pytester.runpytest_inprocess("-p", "no:cacheprovider", "-p", "no:xdist", "-p",
                                          "no:asyncio", plugins=[Engine()])
    out = result.stdout.str()
    result.assert_outcomes(failed=2)
    assert out.count("Docker engine") == 1, out
    note = out[out.index("Docker engine"):]
    assert f"containerd was started again (pid {pid} -> {own_engine.containerd_pid()})" in note
    assert "containerd did not exit successfully" in note
    assert out.index("test_fails_after_containerd_was_started_again") < out.index("Docker engine")
