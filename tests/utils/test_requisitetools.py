"""Requirements merged from project files."""
import logging

from tarvo_core.utils.requisitetools import generate_requirements_from_pyprojects as merge

LOGGER = "tarvo_core.utils.requisitetools"


def project(tmp_path, name, body):
    p = tmp_path / name
    p.write_text(body)
    return p


def test_entries_are_merged_as_exact_texts(tmp_path, caplog):
    a = project(tmp_path, "a.toml", '[project]\ndependencies = ["numpy", "requests>=2"]\n')
    b = project(tmp_path, "b.toml", '[project]\ndependencies = ["numpy", "NumPy"]\n')
    c = project(tmp_path, "c.toml", '[tool.x]\ny = 1\n')
    d = project(tmp_path, "d.toml", '[project]\nname = "d"\n')
    out = merge(iter([a, str(b), c, d]))
    assert type(out) is list and sorted(out) == ["NumPy", "numpy", "requests>=2"]
    assert caplog.records == [] and merge([]) == []


def test_bad_files_cost_only_their_own_entries(tmp_path, caplog):
    good = project(tmp_path, "good.toml", '[project]\ndependencies = ["a"]\n')
    table = project(tmp_path, "table.toml", '[project.dependencies]\nk = 1\n')
    text = project(tmp_path, "text.toml", '[project]\ndependencies = "xy"\n')
    number = project(tmp_path, "number.toml", '[project]\ndependencies = 5\n')
    broken = project(tmp_path, "broken.toml", "[project\n")
    missing = tmp_path / "missing.toml"
    out = merge([good, missing, table, text, number, broken])
    assert sorted(out) == ["a", "k", "x", "y"]
    errors = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert [r.levelno for r in caplog.records] == [logging.ERROR] * 3
    for path, text_part in [(missing, "No such file"), (number, "not iterable"),
                            (broken, "")]:
        assert any(m.startswith(f"Error reading or decoding {path} error: ") and text_part in m
                   for m in errors)
