"""The images the package builds (the simulator image, the demo simulator and the isolation
servers), as the package's image builders ask for them (`build_demo_container`: Dockerfile, build
context and build arguments) and as the README's commands do:

- every path a Dockerfile copies from the context exists in this layout, the package comes from
  the wheel this repository builds (dist/ or the context folder), never from a package index, and
  the server the image starts listens on all interfaces of the container on port 1337;
- built on the private engine, FROM a small stand-in for the Python image whose `pip` records its
  arguments, with the context as the engine receives it (.dockerignore applied) plus a wheel of
  this package's name: the build succeeds, pip installs that wheel, and the command the image
  starts, run on the files the image holds, serves a simulator that steps.
"""
import asyncio
import fnmatch
import importlib
import io
import os
import re
import shlex
import subprocess
import sys
import tarfile
import tomllib
import types
import uuid
from pathlib import Path

import pytest

from testkit import PY_ROOT, ROOT, free_port, wait_child_listens

PKG = ROOT / "python" / "tarvo_core"

# The modules whose build_demo_container builds an image; the last entry is the README's command
# for the simulator image (repository root as the context, no build arguments).
BUILDERS = [
    "tarvo_core.networking.sim.emutools",
    "tarvo_core.networking.sim.emuhosttools",
    "tarvo_core.networking.remote_skill.abilityhosttools",
    "tarvo_core.networking.remote_controller.steerhosttools",
    "tarvo_core.networking.remote_perceptor.sensinghosttools",
    "README",
]


def wheel_name():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    name = re.sub(r"[-_.]+", "_", project["name"]).lower()
    return f"{name}-{project['version']}-cp311-cp311-linux_x86_64.whl"


def in_tree(path):
    """A path the imported package's builder formed, as the same path of this checkout."""
    return ROOT / Path(os.path.normpath(path)).relative_to(PY_ROOT.parent)


def build_request(builder):
    """(Dockerfile, build context, build arguments) of one builder."""
    if builder == "README":
        return PKG / "examples/sim-cicd/Dockerfile", ROOT, {}
    module = importlib.import_module(builder)
    calls = []

    def build_image(image_name, dockerfile_path, context_path, build_args=None):
        calls.append((dockerfile_path, context_path, build_args or {}))

    saved = module.docker_util
    module.docker_util = types.SimpleNamespace(build_image=build_image)
    try:
        module.build_demo_container()
    finally:
        module.docker_util = saved
    [(dockerfile, context, args)] = calls
    return in_tree(dockerfile), in_tree(context), args


def instructions(path):
    text = re.sub(r"\\\n", " ", path.read_text())
    return [line.split(None, 1) for line in text.splitlines()
            if line.strip() and not line.lstrip().startswith("#")]


def expand(value, args):
    return re.sub(r"\$\{(\w+)\}|\$(\w+)", lambda m: args[m.group(1) or m.group(2)], value)


def short(builder):
    return builder.rsplit(".", 1)[-1]


@pytest.mark.parametrize("builder", BUILDERS, ids=short)
def test_image_copies_the_wheel_and_paths_of_this_layout(builder):
    dockerfile, context, build_args = build_request(builder)
    assert dockerfile.is_file() and context.is_dir()
    args, copied_wheel, installs, cmd = {}, False, [], None
    for op, rest in instructions(dockerfile):
        if op == "ARG":
            name, _, default = rest.partition("=")
            args[name] = build_args.get(name, default)
        elif op == "COPY" and not rest.startswith("--from="):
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


def serves_one_step(argv, env):
    """Runs a server command line (its --port replaced) and steps the simulator it serves once."""
    from tarvo_core.networking.sim.client import make
    port = free_port()
    argv = [str(port) if a == "1337" else a for a in argv]
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        wait_child_listens(proc, port, 20)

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


def test_simulator_image_entry_point_serves_its_module():
    serves_one_step([sys.executable, str(PKG / "examples/sim-cicd/main.py"), "--port", "1337"],
                    dict(os.environ, PYTHONPATH=str(ROOT / "python")))


# ---- built on the private engine ----------------------------------------------------------

# The stand-in's pip records what it is asked to install; cp is busybox's.
STANDIN_FILES = {
    "/bin/pip": '#!/bin/sh\necho "pip $*" >> /pip.log\n',
    "/bin/cp": '#!/bin/sh\nexec /bin/busybox cp "$@"\n',
}


@pytest.fixture(scope="module")
def standin(docker_engine):
    ref = f"tarvo-test/python-standin-{uuid.uuid4().hex[:6]}"
    docker_engine.make_image(ref, files=STANDIN_FILES)
    client = docker_engine.client()
    yield client, ref
    client.close()


def dockerignore(context):
    path = context / ".dockerignore"
    if not path.is_file():
        return []
    return [l.strip() for l in path.read_text().splitlines()
            if l.strip() and not l.lstrip().startswith("#")]


def context_tar(context, dockerfile):
    """The build context as the engine receives it, plus a wheel of this package's name in the
    place the README puts it (dist/ of the repository root, or the context folder itself)."""
    from docker.utils.build import exclude_paths
    included = sorted(exclude_paths(str(context), dockerignore(context),
                                    str(dockerfile.relative_to(context))))
    wheel = ("dist/" if context == ROOT else "") + wheel_name()
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tf:
        for rel in included:
            tf.add(context / rel, arcname=rel, recursive=False)
        data = b"a stand-in wheel"
        info = tarfile.TarInfo(wheel)
        info.size = len(data)
        tf.addfile(info, io.BytesIO(data))
    buf.seek(0)
    return buf, included


def image_files(client, image, paths, into):
    """Copies `paths` (absolute, in the image) under the folder `into`."""
    container = client.containers.create(image)
    try:
        for path in paths:
            stream, _ = container.get_archive(path)
            tar = tarfile.open(fileobj=io.BytesIO(b"".join(stream)))
            tar.extractall(into / Path(path).parent.relative_to("/"), filter="data")
    finally:
        container.remove(force=True)


@pytest.mark.timeout(300)
@pytest.mark.parametrize("builder", BUILDERS, ids=short)
def test_image_builds_from_the_wheel_and_its_command_serves(builder, standin, tmp_path):
    client, base = standin
    dockerfile, context, build_args = build_request(builder)
    tar, included = context_tar(context, dockerfile)
    # The engine receives no virtual environment, build tree or history.
    assert not [p for p in included if p.split("/")[0] in (".venv", "build", ".git")]
    tag = f"tarvo-test/built-{uuid.uuid4().hex[:8]}"
    client.images.build(fileobj=tar, custom_context=True, tag=tag, rm=True, forcerm=True,
                        dockerfile=str(dockerfile.relative_to(context)),
                        buildargs={**build_args, "PYTHON_IMAGE": base})
    try:
        cmd = client.images.get(tag).attrs["Config"]["Cmd"]
        assert cmd[0] == "python" and cmd[-4:] == ["--host", "0.0.0.0", "--port", "1337"]
        files = [a for a in cmd if a.startswith("/")]
        image_files(client, tag, ["/pip.log", *{str(Path(a).parent) for a in files}], tmp_path)
        pip = (tmp_path / "pip.log").read_text().splitlines()
        assert pip[0] == f"pip install --no-cache-dir /tmp/wheels/{wheel_name()}"
        assert not [line for line in pip[1:] if "tarvo" in line]
        # The image's command on the files it holds, with this tree's package as installed.
        argv = [sys.executable] + [str(tmp_path / a.lstrip("/")) if a in files else a
                                   for a in cmd[1:]]
        argv[argv.index("0.0.0.0")] = "127.0.0.1"
        serves_one_step(argv, dict(os.environ, PYTHONPATH=str(PY_ROOT)))
    finally:
        client.images.remove(tag, force=True)
