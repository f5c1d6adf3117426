"""Full paths and the base-directory placeholder."""
import json
import os

import pytest

from tarvo_core.settings import settings
from tarvo_core.utils import routetools as rt


@pytest.fixture
def base_dir(monkeypatch):
    def set_to(value):
        monkeypatch.setattr(settings, "TARVO_BASE_DIR", value)
    return set_to


@pytest.mark.parametrize("path, expected", [
    ("/a/b/../c//", "/a/c"),
    ("~/x", os.path.expanduser("~") + "/x"),
    ("rel/./p", os.path.join(os.getcwd(), "rel/p")),
])
def test_full_path(path, expected):
    assert rt.full_path(path) == expected


@pytest.mark.parametrize("setting, expected", [
    ("/data/run/", "/data/run/agents/a.json"),
    ("", os.getcwd() + "/agents/a.json"),
])
def test_placeholder_is_replaced_by_the_full_base_dir(base_dir, setting, expected):
    base_dir(setting)
    assert rt.resolve_base_dir_placeholder("$TARVO_BASE_DIR/agents/a.json") == expected
    base = rt.full_path(setting)
    assert rt.resolve_base_dir_placeholder("$TARVO_BASE_DIRS $TARVO_BASE_DIR") == f"{base}S {base}"


def test_unset_base_dir(base_dir):
    base_dir(None)
    text = '{"a": 1}'
    assert rt.resolve_base_dir_placeholder(text) is text
    with pytest.raises(ValueError) as info:
        rt.resolve_base_dir_placeholder('"$TARVO_BASE_DIR"')
    assert str(info.value) == (
        "Agent configuration contains '$TARVO_BASE_DIR' placeholder, but the environment "
        "variable 'TARVO_BASE_DIR' is not set. Please set the environment variable or provide "
        "a base_dir parameter.")


def test_base_dir_is_json_escaped(base_dir):
    base_dir('/odd/"quoted"\\dir')
    out = rt.resolve_base_dir_placeholder('{"path": "$TARVO_BASE_DIR/a.json"}')
    assert json.loads(out) == {"path": '/odd/"quoted"\\dir/a.json'}


def test_full_path_is_looked_up_at_call_time(base_dir, monkeypatch):
    base_dir("/x")
    monkeypatch.setattr(rt, "full_path", lambda p: "/patched")
    assert rt.resolve_base_dir_placeholder("$TARVO_BASE_DIR") == "/patched"


@pytest.mark.parametrize("fn, name", [(rt.full_path, "path"),
                                      (rt.resolve_base_dir_placeholder, "content")])
@pytest.mark.parametrize("value", [None, b"x", type("S", (str,), {})("x")])
def test_argument_must_be_exactly_str(fn, name, value):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        fn(value)
