"""The Dockerfiles of the images the package builds (the simulator image, the demo simulator and
the isolation servers): every path they copy exists in the build context the image builders give
them, the package comes from the wheel this repository builds (dist/ or the context folder), never
from a package index, and the server they start listens on all interfaces of the container on
port 1337. The simulator image's entry point serves its module in this layout."""
import fnmatch
import os
import re
import shlex
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

from dockerenv import free_port, wait_port

ROOT = Path(__file__).resolve().parents[2]

PKG = ROOT / "python" / "tarvo_core"
# Dockerfile, build context (as the image builders form it: relative to the module folder).
IMAGES = [
    (PKG / "examples/sim-cicd/Dockerfile", ROOT),
    (PKG / "tests/config/docker/sim-demo/Dockerfile", ROOT),
    (PKG / "networking/remote_skill/isolation_server/Dockerfile",
     PKG / "networking/remote_skill/isolation_server"),
    (PKG / "networking/remote_controller/isolation_server/Dockerfile",
     PKG / "networking/remote_controller/isolation_server"),
    (PKG / "networking/remote_perceptor/isolation_server/Dockerfile",
     PKG / "networking/remote_perceptor/isolation_server"),
]


def wheel_name():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    name = re.sub(r"[-_.]+", "_", project["name"]).lower()
    return f"{name}-{project['version']}-cp311-cp311-linux_x86_64.whl"


def instructions(path):
    text = re.sub(r"\\\n", " ", path.read_text())
    return [line.split(None, 1) for line in text.splitlines()
            if line.strip() and not line.lstrip().startswith("#")]


def expand(value, args):
    return re.sub(r"\$\{(\w+)\}|\$(\w+)", lambda m: args[m.group(1) or m.group(2)], value)


@pytest.mark.parametrize("dockerfile, context", IMAGES, ids=lambda v: str(v).split("python/")[-1])
def test_image_copies_the_wheel_and_paths_of_this_layout(dockerfile, context):
    args, copied_wheel, installs, cmd = {}, False, [], None
    for op, rest in instructions(dockerfile):
        if op == "ARG":
            name, _, default = rest.partition("=")
            args[name] = default
        elif op == "COPY":
            *sources, _ = shlex.split(expand(rest, args))
            for source in sources:
                if "*" in source:
                    assert Path(source).parent == Path(os.path.relpath(
                        ROOT / "dist", context) if context == ROOT else ".")
                    assert fnmatch.fnmatch(wheel_name(), Path(source).name), source
                    copied_wheel = True
                else:
                    assert (context / source).exists(), f"{source} is not in {context}"
        elif op == "RUN" and "pip install" in rest:
            installs.append(rest)
        elif op == "CMD":
            cmd = rest
    assert copied_wheel
    for run in installs:
        assert "tarvo-core" not in run and re.search(r"pip install [^/]*tarvo_core", run) is None
    assert '"--host", "0.0.0.0", "--port", "1337"' in cmd


def test_no_requirement_file_of_an_image_asks_an_index_for_the_package():
    for req in PKG.rglob("requirements.txt"):
        lines = [l.strip() for l in req.read_text().splitlines()
                 if l.strip() and not l.startswith("#")]
        assert not [l for l in lines if re.match(r"tarvo[-_]core\b", l)], req


def test_simulator_image_entry_point_serves_its_module():
    from tarvo_core.networking.sim.client import make
    import asyncio
    port = free_port()
    main = PKG / "examples/sim-cicd/main.py"
    proc = subprocess.Popen([sys.executable, str(main), "--port", str(port)],
                            env=dict(os.environ, PYTHONPATH=str(ROOT / "python")),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert wait_port(port, 20), proc.communicate(timeout=5)

        async def one_step():
            client = make("run", "sim", "env", f"127.0.0.1:{port}", {})
            try:
                await client.make()
                await client.reset()
                return await client.step(1)
            finally:
                await client.disconnect()

        obs, reward, terminated, truncated, _ = asyncio.run(one_step())
        assert (float(obs[0]), reward, terminated, truncated) == (1.0, 1.0, False, False)
    finally:
        proc.terminate()
        proc.communicate(timeout=20)
