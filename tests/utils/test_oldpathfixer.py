"""Legacy package-name rewrite in files and trees."""
import os

import pytest

from tarvo_core.utils import oldpathfixer as opf

rewrite_text = opf.rewrite_legacy_quorvanel_text
rewrite_tree = opf.rewrite_legacy_quorvanel_imports_in_tree


@pytest.mark.parametrize("text, pairs, expected", [
    ("from quorvanel_core.x import y", opf._DEFAULT_PAIRS, "from tarvo_core.x import y"),
    ('deps = ["quorvanel-core>=1"]', opf._DEFAULT_PAIRS, 'deps = ["tarvo-core>=1"]'),
    ("quorvanel_coreish Quorvanel_Core quorvanel", opf._DEFAULT_PAIRS,
     "tarvo_coreish Quorvanel_Core quorvanel"),
    ("a", [("a", "b"), ("b", "c")], "c"),
    ("ab", (p for p in [("", "-")]), "-a-b-"),
    ("a", [], "a"),
])
def test_rewrite_text(text, pairs, expected):
    assert rewrite_text(text, pairs) == expected


@pytest.mark.parametrize("pairs, error, message", [
    ([("a",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([("a", "b", "c")], ValueError, "too many values to unpack (expected 2)"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
    ([("a", 1)], TypeError, None),
])
def test_rewrite_text_bad_pairs(pairs, error, message):
    with pytest.raises(error) as info:
        rewrite_text("a", pairs)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("value", [None, b"x", type("S", (str,), {})("x")])
def test_text_and_root_must_be_str(value, tmp_path):
    with pytest.raises(TypeError, match="^Argument 'text' has incorrect type"):
        rewrite_text(value, [])
    with pytest.raises(TypeError, match="^Argument 'root' has incorrect type"):
        rewrite_tree(value)


@pytest.fixture
def tree(tmp_path):
    files = {
        "pkg/mod.py": "import quorvanel_core.agent\n",
        "pyproject.toml": 'dependencies = ["quorvanel-core"]\r\n',
        "pkg/clean.py": "import tarvo_core\n",
        "pkg/notes.txt": "quorvanel_core\n",
        "pkg/UPPER.PY": "quorvanel_core\n",
        "pkg/latin.py": None,
        ".hidden/h.py": "quorvanel_core\n",
    }
    for skip in ["node_modules", ".git", "build", "dist", "sub/__pycache__"]:
        files[f"{skip}/s.py"] = "quorvanel_core\n"
    for rel, body in files.items():
        p = tmp_path / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        if body is None:
            p.write_bytes(b"# \xff quorvanel_core\n")
        else:
            p.write_bytes(body.encode())
    return tmp_path


def read(root, rel):
    return (root / rel).read_bytes().decode("utf-8", "replace")


def test_tree_rewrite(tree):
    stamp = os.stat(tree / "pkg/clean.py").st_mtime_ns
    assert rewrite_tree(str(tree)) == 3
    assert read(tree, "pkg/mod.py") == "import tarvo_core.agent\n"
    assert read(tree, "pyproject.toml") == 'dependencies = ["tarvo-core"]\n'
    assert read(tree, ".hidden/h.py") == "tarvo_core\n"
    for untouched in ["pkg/notes.txt", "pkg/UPPER.PY", "node_modules/s.py", ".git/s.py",
                      "build/s.py", "dist/s.py", "sub/__pycache__/s.py"]:
        assert read(tree, untouched) == "quorvanel_core\n"
    assert "\ufffd quorvanel_core" in read(tree, "pkg/latin.py")
    assert os.stat(tree / "pkg/clean.py").st_mtime_ns == stamp
    assert rewrite_tree(str(tree)) == 0


@pytest.mark.parametrize("kwargs, count", [
    ({"extensions": ["py"]}, 2),
    ({"extensions": (".txt", "PY")}, 2),
    ({"extensions": []}, 0),
    ({"pairs": []}, 0),
    ({"pairs": (p for p in [("quorvanel", "x")])}, 3),
])
def test_tree_options(tree, kwargs, count):
    assert rewrite_tree(str(tree), **kwargs) == count


@pytest.mark.parametrize("root", ["", "missing", "pkg/mod.py"])
def test_roots_that_are_not_directories(tree, root, monkeypatch):
    monkeypatch.chdir(tree)
    assert rewrite_tree(root, pairs=5, extensions=5) == 0


def test_options_are_keyword_only(tree):
    with pytest.raises(TypeError):
        rewrite_tree(str(tree), [])


def test_links_out_of_the_tree_are_not_followed(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim.py").write_text("quorvanel_core\n")
    root = tmp_path / "root"
    root.mkdir()
    (root / "inside.py").write_text("quorvanel_core\n")
    (root / "link.py").symlink_to(outside / "victim.py")
    (root / "dirlink").symlink_to(outside, target_is_directory=True)
    (root / "inner_link.py").symlink_to(root / "inside.py")
    assert rewrite_tree(str(root)) == 1
    assert (outside / "victim.py").read_text() == "quorvanel_core\n"
    assert (root / "inside.py").read_text() == "tarvo_core\n"


def test_only_regular_files_are_rewritten(tmp_path):
    import threading
    (tmp_path / "a.py").write_text("quorvanel_core\n")
    os.mkfifo(tmp_path / "pipe.py")
    (tmp_path / "fifo_link.py").symlink_to(tmp_path / "pipe.py")
    out = []
    t = threading.Thread(target=lambda: out.append(rewrite_tree(str(tmp_path))), daemon=True)
    t.start()
    t.join(30)
    if t.is_alive():  # release the blocked open before failing
        os.close(os.open(tmp_path / "pipe.py", os.O_WRONLY | os.O_NONBLOCK))
        pytest.fail("blocked on a FIFO")
    assert out == [1] and (tmp_path / "a.py").read_text() == "tarvo_core\n"
