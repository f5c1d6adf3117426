"""skill: the Skill object, initialisation with checkpoint download, configuration merge, spaces,
scenario curriculum, documents and loading, copying, checkpoint location and export."""
import asyncio
import copy
import io
import json
import logging
import os
import pickle
import shutil
import sys
import tarfile
import tempfile
import uuid
from pathlib import Path
from urllib.parse import quote

import numpy as np
import pytest
from gymnasium import spaces as gym
from pydantic import SecretStr

import tarvo_core.agent.skill.goals as goals_pkg
from tarvo_core import spaces
from tarvo_core.agent.scenario.scenario import Scenario, ScenarioSchema
from tarvo_core.agent.skill import skill as skill_mod
from tarvo_core.agent.skill.abilitymentor import SkillCoach
from tarvo_core.agent.skill.abilitypilot import SkillController
from tarvo_core.agent.skill.abilitytutor import SkillTeacher
from tarvo_core.agent.skill.abilitytutortext import SkillTeacherJson
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.config import abilitysetup as sc
from tarvo_core.config import runbook as rb
from tarvo_core.config.abilitykind import SkillDirector as K
from tarvo_core.settings import settings

from testkit import free_port, run, run_child
from skillkinds import Controller, Teacher
from skillserve import serving, tar_gz

LOGGER = "tarvo_core.agent.skill.skill"
AREA = "/tmp/tarvo"
SUBCLASS_NOTE = (". Note that this module is deliberately stricter than PEP-484 and rejects "
                 "subclasses of builtin types.")


class Coach(SkillCoach):
    pass


class Both(SkillTeacher, SkillController):
    pass


class StrSub(str):
    pass


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def box(n=2):
    return spaces.Box(low=-1.0, high=1.0, shape=(n,), dtype=np.float32)


def unique(prefix="t"):
    return f"{prefix}-{uuid.uuid4().hex[:12]}"


# ---- the object --------------------------------------------------------------------------------

def test_new_teacher_skill():
    s = Skill("pick", Teacher)
    assert s.config.type is K.TEACHER and s.get_name() == "pick" and str(s) == "Skill: pick"
    assert isinstance(s.abilitysetup, sc.SkillDRLOptions) and s.abilitysetup is s.config.config
    assert s.id.startswith("skill-") and len(s.id) == 42 and str(uuid.UUID(s.id[6:])) == s.id[6:]
    assert (s._is_initialized, s.done_training, s.loaded_from_url, s.deps) == \
        (False, False, False, [])
    assert s.init_params == ["pick", Teacher] and s.impl_cls is Teacher
    assert list(vars(s)) == ["init_params", "id", "config", "abilitysetup", "impl_cls",
                             "impl_cls_module", "deps", "loaded_from_url", "done_training",
                             "_is_initialized"]
    other = Skill("pick", Teacher)
    assert other.id != s.id and other.config is not s.config
    assert s.abilitysetup.learning is not other.abilitysetup.learning


def test_module_surface():
    assert skill_mod.__doc__.startswith("@public\n")
    assert {n for n in vars(skill_mod) if not n.startswith("__")} == {"Skill", "logger"}
    assert skill_mod.logger.name == LOGGER
    assert Skill.__bases__ == (object,) and Skill.__module__ == LOGGER
    assert asyncio.iscoroutinefunction(Skill.init) and asyncio.iscoroutinefunction(Skill.export)
    with pytest.raises(TypeError):
        Skill("a", Teacher, {}, {})


@pytest.mark.parametrize("name, got", [(None, "NoneType"), (1, "int"), (StrSub("a"), "StrSub")])
def test_name_must_be_exactly_text(name, got):
    with pytest.raises(TypeError) as info:
        Skill(name, Teacher)
    expected = f"Argument 'skill_name' has incorrect type (expected str, got {got})"
    assert str(info.value) == expected + (SUBCLASS_NOTE if got == "StrSub" else "")


@pytest.mark.parametrize("impl, got", [(Teacher(), "Teacher"), ("/some/plugin", "str")])
def test_an_instance_in_place_of_the_class_is_named(impl, got):
    with pytest.raises(TypeError) as info:
        Skill("s", impl)
    assert str(info.value) == (
        "impl_cls must be the implementation's class (a SkillTeacher, SkillController or "
        f"SkillCoach subclass, not an instance of one); got an instance of {got}")


def test_inference_and_given_records():
    ctl = Skill("c", Controller, workers=4)
    assert ctl.config.type is K.CONTROLLER and isinstance(ctl.abilitysetup,
                                                          sc.SkillControllerOptions)
    assert Skill("b", Both).config.type is K.TEACHER
    with pytest.raises(Exception) as info:
        Skill("c", Coach)
    assert str(info.value) == ("Could not infer the skill type from the implementation class: "
                               + str(Coach))
    co = Skill("c", Coach, {"type": "SkillCoordinatedSet", "config": {}})
    assert co.abilitysetup is not None
    schema = sc.SkillSchema(name="other", config=sc.SkillDRLOptions())
    given = Skill("mine", Teacher, schema)
    assert given.config is schema and schema.name == "mine" and schema.type is K.TEACHER
    assert given.abilitysetup is schema.config
    assert Skill("n", Teacher, {"name": "other"}).get_name() == "n"
    with pytest.raises(TypeError):
        Skill("p", "/some/plugin")
    plugin = Skill("p", "/some/plugin", {"type": "SkillTeacher", "config": {}})
    assert plugin.impl_cls == "/some/plugin"
    bare = Skill("k", Teacher, {"type": "SkillTeacher"})
    assert bare.abilitysetup is None
    assert Skill("k", Controller, {"type": "SkillController"}, workers=1).abilitysetup is None
    with pytest.raises(AttributeError):
        Skill("k", Teacher, {"type": "SkillTeacher"}, workers=1)
    with pytest.raises(AttributeError):
        Skill("k", Teacher, None)


def test_keyword_options():
    s = Skill("t", Teacher, train_batch_size=512, unknown=1, workers=3, fc_layers=[8],
              num_gpus_per_learner_worker=0.5)
    assert s.abilitysetup.learning.train_batch_size == 512 and s.abilitysetup.resources.workers == 3
    assert s.abilitysetup.model.fc_layers == [8]
    assert s.abilitysetup.resources.num_gpus_per_learner_worker == 0.5
    space = gym.Discrete(3)
    c = Skill("c", Teacher, custom_action_space=space)
    assert isinstance(c.get_action_space(), spaces.Discrete) and c.has_custom_action_space() is True
    flagged = Skill("f", Teacher, {"config": {"model_io": {"custom_action_space": True}}},
                    custom_action_space=space)
    assert flagged.get_action_space() is None and flagged.has_custom_action_space() is True


@pytest.mark.parametrize("kind, teacher, controller", [
    (K.TEACHER, True, False), (K.TEACHER_GOAL, True, False), (K.CONTROLLER, False, True),
    (K.SELECTOR, True, False), (K.SELECTOR_GOAL, True, False),
    (K.SELECTOR_CONTROLLER, False, False), (K.COORDINATED_SET, True, False),
    (K.COORDINATED_POPULATION, True, False), (None, False, False),
    ("SkillTeacher", True, False), ("SkillController", False, False),
])
def test_kind_predicates(kind, teacher, controller):
    s = Skill("s", Teacher)
    s.config.type = kind
    assert (s.is_teacher(), s.is_controller()) == (teacher, controller)


def test_accessors_and_missing_attributes(monkeypatch):
    s = Skill("s", Teacher)
    assert s.get_success_rate() == 0.0
    env = s.get_env_init()
    env["x"] = 1
    assert s.get_env_init() == {}
    assert s.trainable is None and s.misspelt is None and hasattr(s, "anything")
    assert getattr(s, "nothing", 5) is None
    s.set_trainable(False)
    assert s.trainable is False
    s.set_name("other")
    assert (s.get_name(), str(s), s.init_params[0]) == ("other", "Skill: other", "s")
    s.set_impl_cls(Controller)
    assert s.get_impl_cls() is Controller and s.config.type is K.TEACHER
    s.set_id(7)
    assert s.get_id() == 7
    with pytest.raises(TypeError):
        s.no_such_method()
    assert Skill("h", "http://x", {"type": "SkillTeacher", "config": {}}).has_blendedaim() is False

    class Blended(SkillTeacher):
        pass

    class Sub(Blended):
        pass

    monkeypatch.setattr(goals_pkg, "CoordinatedGoal", Blended, raising=False)
    assert Skill("b", Sub).has_blendedaim() is True and s.has_blendedaim() is False
    s.impl_cls = object()
    with pytest.raises(TypeError):
        s.has_blendedaim()


def test_context_manager():
    s = Skill("s", Teacher)
    with s as bound:
        assert bound is s
    with pytest.raises(KeyError):
        with s:
            raise KeyError("x")


# ---- initialisation ----------------------------------------------------------------------------

@pytest.fixture
def area():
    """The checkpoint area; folders and archives of the test's skill names are removed after."""
    os.makedirs(AREA, exist_ok=True)
    names = []
    yield names
    for n in names:
        for p in (f"{AREA}/{n}", f"{AREA}/{n}.tar.gz"):
            if os.path.islink(p) or os.path.isfile(p):
                os.unlink(p)
            elif os.path.isdir(p):
                shutil.rmtree(p)


@pytest.fixture
def api(monkeypatch):
    with serving(free_port()) as service:
        monkeypatch.setattr(settings, "URL_API", service.base)
        monkeypatch.setattr(settings, "TARVO_API_KEY", SecretStr("k-123"))
        yield service


def teacher_with(uri, **io):
    return Skill(unique(), Teacher, {"config": {"model": {"checkpoint_uri": uri},
                                                "model_io": io}})


def test_init_without_checkpoint_and_missing_spaces(tmp_path, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    s = teacher_with(str(tmp_path / "missing"))
    run(s.init())
    assert s._is_initialized is True
    assert messages(caplog) == [f"- Initializing Skill '{s.get_name()}' (is_remote=False)"]
    caplog.clear()
    s2 = teacher_with(str(tmp_path))
    run(s2.init())
    assert messages(caplog, logging.WARNING) == [
        "Could not load the model options, missing URL or directory"]


def test_model_mapping_and_model_options_skipped(tmp_path, monkeypatch):
    s = teacher_with(str(tmp_path))
    s.abilitysetup.model = {"checkpoint_uri": str(tmp_path)}
    s.abilitysetup.model_io.sensor_space = box()
    s.abilitysetup.model_io.action_space = gym.Discrete(2)
    run(s.init())
    assert isinstance(s.abilitysetup.model, rb.ModelConfig)
    assert isinstance(s.get_action_space(), spaces.Discrete)
    calls = []
    monkeypatch.setattr(Skill, "load_model_options", lambda self: calls.append(self))
    for model in ({}, None):
        t = Skill("t", Teacher)
        t.abilitysetup.model = model
        run(t.init())
    c = Skill("c", Controller, {"type": "SkillController", "config": sc.SkillDRLOptions()})
    run(c.init())
    run(Skill("t", Teacher).init())
    assert len(calls) == 1


def test_controller_checkpoint_applies_only_the_sensor_space(tmp_path):
    s = Skill("c", Controller, {"type": "SkillController", "config": sc.SkillDRLOptions()})
    s.abilitysetup.model.checkpoint_uri = str(tmp_path)
    s.abilitysetup.model_io.sensor_space = gym.Box(0, 1, (2,))
    s.abilitysetup.model_io.action_space = gym.Discrete(2)
    s.load_model_options()
    assert isinstance(s.get_sim_sensor_space(), spaces.Box)
    assert type(s.get_action_space()) is gym.Discrete


def test_checkpoint_download(api, area, caplog):
    caplog.set_level(logging.INFO)
    name = unique("dl")
    area.append(name)
    inner = "https://blobs.example/ckpt/model.tar.gz?sig=a&b=c"
    api.blobs[inner] = tar_gz({"policy/weights.bin": b"w" * 10, "skill.json": b"{}"})
    s = Skill(name, Teacher, {"config": {"model": {"checkpoint_uri": inner},
                                         "model_io": {"sensor_space": box().to_json(),
                                                      "action_space": box(1).to_json()}}})
    run(s.init())
    assert s.get_checkpoint_uri() == f"{AREA}/{name}" and s.loaded_from_url is True
    assert open(f"{AREA}/{name}/policy/weights.bin", "rb").read() == b"w" * 10
    assert os.path.isfile(f"{AREA}/{name}.tar.gz")
    assert not [f for f in os.listdir(AREA) if f.startswith(f".{name}.")]
    path, raw, query, headers, _ = api.requests[-1]
    # the inner address travels whole: its "&" and "=" stay quoted
    assert (path, query["url"], raw.count("&")) == ("/v1/proxy/blob", inner, 0)
    assert headers["Authorization"] == "Bearer k-123"
    assert "sig=" not in caplog.text and "k-123" not in caplog.text
    s.set_checkpoint_uri("/elsewhere")
    assert s.get_checkpoint_uri() == f"{AREA}/{name}"
    # a second init only checks the folder and applies the spaces again
    run(s.init())
    assert len(api.requests) == 1


def test_proxy_address_is_used_directly(api, area):
    name = unique("px")
    area.append(name)
    inner = "https://blobs.example/direct.tar.gz"
    api.blobs[inner] = tar_gz({"a.txt": b"a"})
    # an archive link at the target is replaced, not written through
    victim = os.path.join(AREA, f"{name}-victim")
    area.append(f"{name}-victim")
    open(victim, "wb").close()
    os.symlink(victim, f"{AREA}/{name}.tar.gz")
    s = teacher_with(f"{api.base}/v1/proxy/blob?url={quote(inner, safe='')}")
    s.set_name(name)
    s.load_model_options()
    assert os.path.getsize(victim) == 0 and not os.path.islink(f"{AREA}/{name}.tar.gz")
    assert open(f"{AREA}/{name}/a.txt").read() == "a"


@pytest.mark.parametrize("members", [
    {"../escape.txt": b"x"},
    {"/abs.txt": b"x"},
    {"z/../up": (tarfile.SYMTYPE, "sub"), "up/escape.txt": b"x"},
])
def test_archive_members_leaving_the_folder_are_refused(api, area, members):
    name = unique("ev")
    area.append(name)
    inner = f"https://blobs.example/{name}.tar.gz"
    api.blobs[inner] = tar_gz(members)
    s = teacher_with(inner)
    s.set_name(name)
    with pytest.raises(tarfile.TarError):
        run(s.init())
    assert not os.path.exists(f"{AREA}/escape.txt") and not os.path.exists("/abs.txt")
    assert s.get_checkpoint_uri() == inner and s.loaded_from_url is False


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "a\\b", "a\0b"])
def test_names_that_are_no_folder_are_refused_before_download(api, name):
    s = teacher_with("https://blobs.example/x.tar.gz")
    s.set_name(name)
    with pytest.raises(ValueError):
        s.load_model_options()
    assert api.requests == []


def test_linked_checkpoint_folder_is_refused(api, area, tmp_path):
    name = unique("ln")
    area.append(name)
    os.symlink(tmp_path, f"{AREA}/{name}")
    s = teacher_with("https://blobs.example/x.tar.gz")
    s.set_name(name)
    with pytest.raises(ValueError, match="symbolic link"):
        s.load_model_options()
    assert api.requests == [] and os.listdir(tmp_path) == []


# The checkpoint area is a fixed path under /tmp: each case runs in a private mount namespace
# whose /tmp is a fresh tmpfs, so the real area is never touched. What the case needs from the
# real /tmp (a checkout or virtual environment that lies there) is bound back into it.
PRIVATE_TMP = """
mount --bind /tmp "$KEEP" && mount -t tmpfs none /tmp && for d in $BACK; do
  mkdir "/tmp/$d" && mount --bind "$KEEP/$d" "/tmp/$d" || exit 1
done && exec "$0" -c "$1"
"""
AREA_CASE = """
import os, sys
sys.path[:0] = {paths!r}
{make_area}
from tarvo_core.agent.skill.skill import Skill
from tarvo_core.settings import settings
from skillkinds import Teacher
settings.URL_API = "http://127.0.0.1:{port}"
s = Skill("n", Teacher, {{"config": {{"model": {{"checkpoint_uri": "https://b.example/x.tar.gz"}}}}}})
try:
    s.load_model_options()
except Exception as e:
    print(type(e).__name__, e)
print(os.listdir("/tmp/tarvo") if os.path.lexists("/tmp/tarvo") else "no area")
"""


@pytest.mark.parametrize("make_area, why", [
    ("os.mkdir(AREA); os.chmod(AREA, 0o777)", "/tmp/tarvo is writable by group or others"),
    ("os.mkdir(AREA); os.chmod(AREA, 0o775)", "/tmp/tarvo is writable by group or others"),
    ("os.mkdir('/tmp/o'); os.symlink('/tmp/o', AREA)", "/tmp/tarvo is not a directory"),
    ("os.mkdir(AREA); os.chown(AREA, 54321, 54321)", "/tmp/tarvo is owned by another user"),
])
def test_checkpoint_area_must_be_private(make_area, why):
    if "chown" in make_area and os.geteuid() != 0:
        pytest.skip("giving a folder to another user needs root")
    lines = area_case(make_area)
    assert lines[0] == f"ValueError The checkpoint area cannot be used: {why}"
    assert lines[1] == "[]"  # refused before anything is written there


def test_missing_checkpoint_area_fails_as_opening_the_archive():
    # Nothing is created and nothing is asked of the API service (no server listens there).
    lines = area_case("")
    assert lines == ["FileNotFoundError [Errno 2] No such file or directory: "
                     "'/tmp/tarvo/n.tar.gz'", "no area"]


def area_case(make_area):
    """The lines AREA_CASE prints, run in a private mount namespace with a fresh /tmp."""
    unshare = shutil.which("unshare")
    here = os.path.dirname(os.path.abspath(__file__))
    paths = [p for p in sys.path if p] + [here, os.path.dirname(here)]
    script = AREA_CASE.format(paths=paths, make_area=make_area.replace("AREA", repr(AREA)),
                              port=free_port())
    # tmpfs makes /tmp 1777; the area itself is what each case sets up.
    back = sorted({Path(os.path.abspath(p)).parts[2] for p in paths + [sys.executable]
                   if Path(os.path.abspath(p)).parts[1:2] == ("tmp",) and
                   len(Path(os.path.abspath(p)).parts) > 2})
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no /dev/shm to keep the real /tmp reachable in the namespace")
    keep = tempfile.mkdtemp(dir="/dev/shm")
    try:
        r = run_child([unshare or "unshare", "-m", "--propagation", "private", "sh", "-c",
                       PRIVATE_TMP, sys.executable, script],
                      env={**os.environ, "KEEP": keep, "BACK": " ".join(back)})
    finally:
        os.rmdir(keep)
    if r.returncode != 0 and "mount" in r.stderr + r.stdout:
        pytest.skip(f"no private mount namespace here: {r.stderr.strip()[:200]}")
    assert r.returncode == 0, r.stderr[-2000:]
    return r.stdout.strip().splitlines()


def test_failed_download_keeps_the_address(api, area):
    name = unique("nf")
    area.append(name)
    s = teacher_with("https://blobs.example/none.tar.gz")
    s.set_name(name)
    with pytest.raises(Exception, match="Failed to download file from URL: "):
        s.load_model_options()
    assert s.get_checkpoint_uri() == "https://blobs.example/none.tar.gz"
    assert not [f for f in os.listdir(AREA) if f.startswith(f".{name}.")]


def test_remote_address_and_instances(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    s = Skill("r", Teacher, {"config": {"remote_address": "http://10.0.0.1:8000"}})
    run(s.init())
    assert (s.impl_cls, s.deps, s.is_remote(), s.get_remote_address()) == \
        ("http://10.0.0.1:8000", [], True, "http://10.0.0.1:8000")
    with pytest.raises(TypeError):
        s.get_impl_cls_instance()
    bare = Skill("b", Teacher, {"config": {"remote_address": "host:80"}})
    assert bare.is_remote() is False
    with pytest.raises(Exception, match="Invalid plugin structure"):
        run(bare.init())
    assert "- Initializing Skill 'b' (is_remote=True)" in messages(caplog)
    assert bare._is_initialized is False and bare.impl_cls == "host:80"
    with pytest.raises(Exception) as info:
        Skill("none", Teacher).get_remote_address()
    assert str(info.value) == ("Skill 'none' is not a remote skill, no remote address available")
    t = Skill("t", Teacher)
    a, b = t.get_impl_cls_instance(), t.get_impl_cls_instance()
    assert type(a) is Teacher and a is not b
    g = Skill("g", SkillTeacherJson, {"type": "SkillTeacherGoal", "config": {
        "impl_cls_data": {"guidance": {"hint": 1}, "goals": [], "constraints": [{"c": 1}]}}})
    inst = g.get_impl_cls_instance()
    assert (inst.guidance, inst.goals, inst.constraints) == ({"hint": 1}, [], [{"c": 1}])


def test_plugin_directory(tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setattr(settings, "TARVO_DISABLE_INSTALL_PACKAGES", True)
    before = set(sys.modules)
    root = tmp_path / "plugin"
    root.mkdir()
    (root / "pyproject.toml").write_text(
        '[project]\nname = "demo"\nversion = "1.0"\ndependencies = ["numpy"]\n'
        '[tarvo]\ntype = "skill-teacher"\nentrypoint = "plugmain:PluggedTeacher"\n')
    (root / "plugmain.py").write_text(
        "from tarvo_core.agent.skill.abilitytutor import SkillTeacher\n"
        "class PluggedTeacher(SkillTeacher):\n    pass\n")
    s = Skill("p", str(root), {"type": "SkillTeacher", "config": {}})
    try:
        run(s.init())
        assert s.impl_cls.__name__ == "PluggedTeacher" and s.impl_cls_module.__name__ == "plugmain"
        assert s.deps == ["numpy"] and s._is_initialized is True
        loaded = s.impl_cls
        run(s.init())
        assert s.impl_cls is loaded
    finally:
        for n in set(sys.modules) - before:
            del sys.modules[n]


# ---- configuration merge -----------------------------------------------------------------------

def test_set_configs():
    agent_model, agent_learning = rb.ModelConfig(fc_layers=[64]), rb.LearningConfig(gamma=0.9)
    agent_res = rb.ResourcesConfig()
    s = Skill("s", Teacher)
    s.set_configs(agent_model, agent_learning, agent_res)
    o = s.abilitysetup
    assert o.model is agent_model and o.learning is agent_learning and o.resources is agent_res
    mine = Skill("m", Teacher, train_batch_size=512, fc_layers=[8])
    mine.abilitysetup.model.checkpoint_uri = "/own"
    mine.abilitysetup.learning.needs_warmup = False
    mine.set_configs(model_config=rb.ModelConfig(fc_layers=[64]),
                     learning_config=rb.LearningConfig(gamma=0.5, train_batch_size=100,
                                                       needs_warmup=True),
                     resources_config=rb.ResourcesConfig(workers=9))
    o = mine.abilitysetup
    assert (o.model.fc_layers, o.model.checkpoint_uri) == ([64], "/own")
    assert (o.learning.train_batch_size, o.learning.gamma, o.learning.needs_warmup) == \
        (512, 0.5, True)
    assert o.resources.workers == 9
    keep = Skill("k", Teacher, fc_layers=[8])
    model = keep.abilitysetup.model
    keep.set_configs(rb.ModelConfig(), rb.LearningConfig(), rb.ResourcesConfig())
    assert keep.abilitysetup.model is model and model.fc_layers == [8]


def test_update_copies_spaces_position_and_flag(caplog):
    src = Skill("a", Teacher)
    src.set_action_space(gym.Discrete(2))
    src.abilitysetup.scenarios_current_idx = 3
    src.done_training = True
    dst = Skill("b", Teacher, custom_action_space=gym.Discrete(5))
    caplog.set_level(logging.WARNING, LOGGER)
    dst.update(src)
    assert dst.get_action_space().n == 5 and dst.get_sim_sensor_space() is None
    assert dst.get_scenarios_current_idx() == 3 and dst.is_done_training() is True
    assert messages(caplog) == [
        "Trying to setb's action space according to sim, but it is manually set"]


# ---- spaces ------------------------------------------------------------------------------------

def test_spaces(caplog):
    s = Skill("s", Teacher)
    assert (s.get_action_space(), s.get_sim_sensor_space(), s.has_custom_action_space(),
            s.has_custom_sensor_space()) == (None, None, False, False)
    s.set_sim_sensor_space(gym.Box(0, 1, (3,)))
    first = s.get_sim_sensor_space()
    assert isinstance(first, spaces.Box) and s.get_sim_sensor_space() is first
    s.set_sim_sensor_space(sim_sensor_space=gym.Discrete(4))
    assert isinstance(s.get_sim_sensor_space(), spaces.Discrete)
    s.abilitysetup.model_io.custom_sensor_space = 1
    caplog.set_level(logging.DEBUG, LOGGER)
    s.set_sim_sensor_space(gym.Discrete(9))
    assert s.get_sim_sensor_space().n == 4 and messages(caplog) == []
    with pytest.raises(TypeError):
        s.set_sim_sensor_space(object())
    with pytest.raises(TypeError):
        s.set_action_space(space=None)


# ---- scenario curriculum -----------------------------------------------------------------------

def test_curriculum(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    s = Skill("s", Teacher)
    assert (s.get_scenarios(), s.get_current_scenario(), s.get_scenarios_current_idx()) == \
        ([], None, 0)
    s.move_to_next_scenario()
    assert s.get_scenarios_current_idx() == -1 and s.done_training is True
    assert messages(caplog) == [f"{s.id}: Passed all scenarios!"]

    t = Skill("t", Teacher)
    first = Scenario({"x": 1.0})
    t.add_scenario([first, {"y": 2.0}, [{"z": 3.0}]])
    assert len(t.get_scenarios()) == 3 and t.get_scenarios()[0] is first
    assert t.get_current_scenario() is first
    caplog.clear()
    for _ in range(3):
        t.move_to_next_scenario()
    assert messages(caplog) == [f"{t.id}: Moving to next scenario! 2 out of 3",
                                f"{t.id}: Moving to next scenario! 3 out of 3",
                                f"{t.id}: Passed all scenarios!"]
    assert t.get_scenarios_current_idx() == 2 and t.is_done_training() is True
    t.abilitysetup.scenarios_current_idx = 0
    assert list(t.get_current_scenario().state) == ["z"]

    with pytest.raises(Exception) as info:
        t.add_scenario([Scenario({"w": 1.0}), (1,)])
    assert str(info.value) == "Invalid scenario type: <class 'tuple'>"
    assert len(t.abilitysetup.scenarios) == 4
    with pytest.raises(Exception, match="Invalid scenario type: "):
        t.add_scenario(ScenarioSchema(a=1))

    cfg = Skill("c", Teacher, {"config": {"scenarios": [{"a": 1.0}]}})
    one, two = cfg.get_scenarios(), cfg.get_scenarios()
    assert one[0] is not two[0] and list(one[0].state) == ["a"]
    cfg.abilitysetup.scenarios_current_idx = 5
    with pytest.raises(IndexError):
        cfg.get_current_scenario()
    deep = []
    for _ in range(3000):
        deep = [deep]
    with pytest.raises(RecursionError):
        cfg.add_scenario(deep)


# ---- documents, loading, copying ---------------------------------------------------------------

def test_document_round_trip(caplog):
    caplog.set_level(logging.INFO, LOGGER)
    s = Skill("pick", Teacher, train_batch_size=64)
    s.abilitysetup.model.checkpoint_uri = "/ckpt"
    s.add_scenario(Scenario({"x": 1.0}))
    s.abilitysetup.scenarios_current_idx = 0
    doc = s.to_json()
    assert type(doc) is dict and list(doc) == ["name", "type", "config"] and doc["name"] == "pick"
    assert doc["config"]["remote_address"] is None
    assert doc["config"]["impl_cls"]["cls_name"] == "Teacher"
    assert messages(caplog) == [
        "Exporting skill 'pick' to the asset store, organization_id=None, project_id=None "
        "(Checkpoint URI: /ckpt)",
        "Exporting skill without organization or project ID, skipping asset store submission"]
    doc = json.loads(json.dumps(doc))
    before = copy.deepcopy(doc)
    a, b = Skill.from_json(doc), Skill.from_json(doc)
    assert doc == before and a.id != b.id and a.id != s.id
    assert a.abilitysetup == b.abilitysetup and a.get_name() == "pick"
    assert a.config.type is K.TEACHER and a.abilitysetup.learning.train_batch_size == 64
    assert a.impl_cls.__name__ == "Teacher"
    assert isinstance(a.abilitysetup.scenarios[0], ScenarioSchema)
    assert isinstance(a.abilitysetup.impl_cls, rb.CLSSchema)


def test_writer_cases():
    remote = Skill("r", Teacher, {"config": {"remote_address": "http://h:1"}})
    doc = remote.to_json()
    assert (doc["config"]["remote_address"], doc["config"]["impl_cls"]) == ("http://h:1", None)
    ctl = Skill("c", Controller)
    for v in ({"a": 1.0}, {"b": 2.0}, {"c": 3.0}):
        ctl.add_scenario(v)
    ctl.abilitysetup.scenarios_current_idx = 2
    cdoc = ctl.to_json()
    assert list(cdoc["config"]) == ["model_io", "remote_address", "impl_cls", "impl_cls_data",
                                    "scenarios", "scenarios_current_idx"]
    assert (cdoc["config"]["scenarios"], cdoc["config"]["scenarios_current_idx"]) == ([], 0)
    assert Skill.from_json(cdoc).get_scenarios() == []
    for kind in (K.SELECTOR, K.COORDINATED_SET, None):
        s = Skill("w", Teacher)
        s.config.type = kind
        with pytest.raises(Exception) as info:
            s.to_json()
        assert str(info.value).startswith("Trying to serialize a Skill (name: 'w') without")
    http = Skill("h", "http://impl", {"type": "SkillTeacher", "config": {}})
    hdoc = http.to_json()
    assert hdoc["config"]["impl_cls"] == "http://impl"
    assert Skill.from_json(hdoc).impl_cls == "http://impl"
    plugin = Skill("p", "/plugin/dir", {"type": "SkillTeacher", "config": {}})
    with pytest.raises(Exception) as info:
        plugin.to_json()
    assert str(info.value) == ("Trying to serialize a Skill (name: 'p') without a valid "
                               "implementation, choose either a type, URL or serialized class")


def test_reader_cases():
    assert Skill.from_json({"type": "SkillTeacherGoal", "config": {
        "impl_cls": "junk", "remote_address": "x"}}).impl_cls is SkillTeacherJson
    both = Skill.from_json({"name": "b", "type": "SkillTeacher", "config": {
        "remote_address": "http://r", "impl_cls": {"cls_name": "X", "cls_src": "",
                                                   "cls_deps": []}}})
    assert both.impl_cls is None and both.abilitysetup.impl_cls.cls_name == "X"
    ctl = Skill.from_json({"type": "SkillController", "config": {
        "model_io": {"action_space": spaces.Discrete(3).to_json()}, "impl_cls": "http://c"}})
    assert isinstance(ctl.get_action_space(), spaces.Discrete)
    for doc, shown in [({}, "{}"), ({"type": "SkillSelector"}, "SkillSelector"),
                       ({"type": None}, "None")]:
        with pytest.raises(Exception) as info:
            Skill.from_json(doc)
        assert str(info.value) == f"Trying to construct a Skill with unsupported type: '{shown}'"
    with pytest.raises(TypeError, match="data"):
        Skill.from_json([])
    with pytest.raises(TypeError, match="data"):
        Skill.from_json(type("D", (dict,), {})())
    with pytest.raises(TypeError):
        Skill.from_json({"type": "SkillTeacher", "config": {"impl_cls": "/plugin"}})
    with pytest.raises(TypeError):
        Skill.from_json({"type": "SkillTeacher",
                         "config": {"impl_cls": "http://x", "model_io": None}})


def test_load_from_dir_and_load(tmp_path, caplog):
    doc = Skill("saved", Teacher).to_json()
    d = tmp_path / "ckpt"
    d.mkdir()
    (d / "skill.json").write_text(json.dumps(doc))
    (tmp_path / "other.json").write_text(json.dumps(doc))
    for path in (str(d), str(d) + "/", str(tmp_path / "other.json")):
        loaded = Skill.load_from_dir(path)
        assert loaded.get_name() == "saved" and loaded.loaded_from_url is False
    with pytest.raises(FileNotFoundError):
        Skill.load_from_dir(str(tmp_path / "missing"))
    (tmp_path / "list.json").write_text("[]")
    with pytest.raises(TypeError, match="data"):
        Skill.load_from_dir(str(tmp_path / "list.json"))
    with pytest.raises(TypeError, match="directory_or_file"):
        Skill.load_from_dir(None)

    caplog.set_level(logging.INFO, LOGGER)
    s = Skill("me", Teacher)
    both = sc.SkillSchema(config=sc.SkillDRLOptions(remote_address="https://u:p@h/x?sig=1"))
    object.__setattr__(both, "directory", str(d))
    assert s.load(both) is None
    assert "sig=" not in caplog.text and "u:p" not in caplog.text
    assert messages(caplog, logging.WARNING)[-1] == (
        "Loading a skill from an address is not supported, nothing was loaded from https://h/x")
    assert s.load(sc.SkillSchema(config=sc.SkillDRLOptions())) is None
    assert messages(caplog, logging.WARNING)[-1] == (
        "Could not load the pretrained skill 'me' as no URL or directory was provided")
    by_dir = sc.SkillSchema(config=sc.SkillDRLOptions())
    object.__setattr__(by_dir, "directory", str(d))
    assert s.load(options=by_dir).get_name() == "saved"
    with pytest.raises(AttributeError):
        s.load(sc.SkillSchema())
    with pytest.raises(TypeError, match="url"):
        Skill.load_from_url(None)


def test_copy_pickle_and_dict_form():
    s = Skill("p", SkillTeacherJson)
    assert copy.copy(s) is s and copy.deepcopy(s) is s
    lst = copy.deepcopy([s])
    assert lst[0] is s
    back = pickle.loads(pickle.dumps(s))
    assert back.id == s.id and back.get_name() == "p" and back.impl_cls is SkillTeacherJson
    assert vars(back).keys() == vars(s).keys()
    assert back.abilitysetup == s.abilitysetup
    state = s.__getstate__()
    assert state == vars(s) and state is not vars(s)
    s.__setstate__({"done_training": True})
    assert s.done_training is True and s.get_name() == "p"
    assert s.to_dict() == {"id": s.id, "reward_func": None, "scenario": {}, "trainable": None}
    assert list(s.to_dict()) == ["id", "reward_func", "scenario", "trainable"]
    s.add_scenario(Scenario({"x": 1.0, "flow_ids": ["f"]}))
    s.abilitysetup.scenarios.append(ScenarioSchema(y=2.0, flow_ids=["g"]))
    s.abilitysetup.scenarios.append({"z": [0.0, 1.0]})
    form = s.to_dict()["scenario"]
    assert list(form) == [0, 1, 2]
    assert [list(v) for v in form.values()] == [["x"], ["y"], ["z"]]
    assert form[0]["x"] == Scenario({"x": 1.0}).state["x"].to_json()


# ---- checkpoint location and export ------------------------------------------------------------

def test_checkpoint_location():
    s = Skill("s", Teacher)
    assert s.get_checkpoint_uri() == "/tmp/tarvo"
    s.set_checkpoint_uri(None)
    assert s.get_checkpoint_uri() is None
    s.set_checkpoint_uri(checkpoint_dir="/x")
    assert s.get_checkpoint_uri() == "/x"
    with pytest.raises(TypeError, match="checkpoint_dir"):
        s.set_checkpoint_uri(StrSub("y"))
    with pytest.raises(AttributeError):
        Skill("c", Controller).get_checkpoint_uri()


def test_export_paths_that_contact_nothing(caplog, monkeypatch):
    monkeypatch.setitem(sys.modules, "tarvo_api", None)
    caplog.set_level(logging.INFO, LOGGER)
    ctl = Skill("c", Controller)
    assert run(ctl.export("o", "p")) is None and messages(caplog) == []
    s = Skill("pick", Teacher)
    s.set_checkpoint_uri(None)
    run(s.export("o", "p"))
    assert messages(caplog) == ["Exporting skill 'pick' to the asset store, organization_id=o, "
                                "project_id=p (Checkpoint URI: None)"]
    caplog.clear()
    s.set_checkpoint_uri("/ckpt")
    for args in (("o",), (None, "p")):
        run(s.export(*args))
    assert messages(caplog)[1::2] == [
        "Exporting skill without organization or project ID, skipping asset store submission"] * 2
    for bad, message in [((1,), "organization_id"), ((None, StrSub("p")), "project_id")]:
        with pytest.raises(TypeError, match=message):
            s.export(*bad)
    with pytest.raises(TypeError):
        s.export("a", "b", "c")


@pytest.fixture
def checkpoint(tmp_path):
    d = tmp_path / "ckpt"
    (d / "sub").mkdir(parents=True)
    (d / "sub" / "w.bin").write_bytes(b"weights")
    return str(d)


def test_export_uploads_with_the_project_client(api, checkpoint, caplog, monkeypatch):
    monkeypatch.setitem(sys.modules, "tarvo_api", None)
    caplog.set_level(logging.INFO)
    api.answer = {"fileUrl": "https://store.example/f.tar.gz?token=secret"}
    s = Skill("pick", Teacher)
    s.set_checkpoint_uri(checkpoint)
    assert run(s.export("org-1", "proj-2")) is None
    assert s.get_checkpoint_uri() == "https://store.example/f.tar.gz?token=secret"
    path, _, query, headers, body = api.requests[-1]
    assert path == "/v1/assets/upload" and headers["Authorization"] == "Bearer k-123"
    assert query == {"organization_uuid": "org-1", "project_uuid": "proj-2",
                     "asset_key": "ray_checkpoint"}
    with tarfile.open(fileobj=io.BytesIO(body), mode="r:gz") as tar:
        assert tar.extractfile("sub/w.bin").read() == b"weights"
    assert messages(caplog)[-1] == ("Skill exported successfully to the asset store, "
                                    "https://store.example/f.tar.gz)")
    assert "token=secret" not in caplog.text and "k-123" not in caplog.text


@pytest.mark.parametrize("answer, why", [
    (None, "response is None"), ({}, "no file URL in response"),
    ({"fileUrl": ""}, "no file URL in response"), ({"fileUrl": None}, "no file URL in response"),
])
def test_export_failures_raise(api, checkpoint, caplog, monkeypatch, answer, why):
    monkeypatch.setitem(sys.modules, "tarvo_api", None)
    caplog.set_level(logging.INFO, LOGGER)
    api.answer = answer
    s = Skill("pick", Teacher)
    s.set_checkpoint_uri(checkpoint)
    text = f"Failed to export skill 'pick' to the asset store, {why}"
    with pytest.raises(Exception) as info:
        run(s.export("", ""))
    assert str(info.value) == text and s.get_checkpoint_uri() == checkpoint
    assert messages(caplog, logging.ERROR) == [text]
    if answer is not None:
        assert f"Skill export response: {answer}" in messages(caplog)


def test_export_prefers_the_api_package(checkpoint, monkeypatch):
    calls = []

    class Store:
        async def submit_directory(self, **kw):
            calls.append(kw)
            return {"fileUrl": "F"}

    class Client:
        def __init__(self, url, **kw):
            calls.append((url, kw))
            self.asset_store = Store()

    stub = type(sys)("tarvo_api")
    stub.APIZaDezi = Client
    monkeypatch.setitem(sys.modules, "tarvo_api", stub)
    monkeypatch.setattr(settings, "URL_API", "https://api.example")
    monkeypatch.setattr(settings, "TARVO_API_KEY", SecretStr("key"))
    s = Skill("pick", Teacher)
    s.set_checkpoint_uri(checkpoint)
    s.loaded_from_url = True
    run(s.export("o", "p"))
    assert calls == [("https://api.example/v1", {"api_key": "key"}),
                     {"organization_uuid": "o", "project_uuid": "p",
                      "directory_path": checkpoint, "asset_key": "ray_checkpoint"}]
    assert s.get_checkpoint_uri() == checkpoint


def test_goal_skills():
    from tarvo_core.agent.skill.goals.blendedaim import CoordinatedGoal
    from tarvo_core.agent.skill.goals.raiseaim import MaximizeGoal

    class Combined(CoordinatedGoal):
        pass

    assert Skill("c", Combined).has_blendedaim() is True
    assert Skill("m", MaximizeGoal).has_blendedaim() is False
    doc = {"name": "g", "type": "SkillTeacherGoal", "config": {
        "impl_cls_data": {"goals": [{"type": "MaximizeGoal", "sensor_name": "m"}]}}}
    g = Skill.from_json(doc)
    teacher = g.get_impl_cls_instance()
    assert type(teacher) is SkillTeacherJson and len(teacher.goals) == 1
    assert isinstance(teacher.goals[0], MaximizeGoal)
    again = Skill.from_json(g.to_json())
    assert again.config.type is K.TEACHER_GOAL and again.impl_cls is SkillTeacherJson
    assert again.abilitysetup.impl_cls_data == g.abilitysetup.impl_cls_data
