"""The benchmark runner as the README gives it: `python bench/run.py [--rounds N] [filter]` times
the rows the filter keeps in interleaved rounds and prints each row's median ratio (reference /
ours) with its interquartile range and extremes, and each side's best round beneath a row that
asks for it; every round's figures go to the results file."""
import importlib.util
import json
import statistics
import sys

from testkit import ROOT, run_child, taken_first_draw_argv

ROW = "textpacker: json.dumps(step reply, cls=JsonEncoder)"


def test_the_runner_prints_the_table_and_writes_the_rounds(tmp_path):
    out = tmp_path / "rounds.json"
    # Every benchmark module is loaded (their servers start): as on a busy machine, a port
    # drawn free is taken before it is bound.
    done = run_child(taken_first_draw_argv("benchutil", "free_port", ROOT / "bench" / "run.py",
                                           "--rounds", "3", "--target-ms", "1", "--out", out,
                                           "bench_textpacker"), cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    lines = done.stdout.splitlines()
    header = next(l for l in lines if l.startswith("what "))
    assert header.split() == ["what", "ours/call", "ref/call", "ratio", "IQR", "min-max"]
    assert any(l.startswith(ROW) for l in lines), done.stdout
    [row] = json.loads(out.read_text())["rows"]
    assert (row["module"], row["label"], len(row["ratios"])) == ("bench_textpacker", ROW, 3)
    assert row["ratios"] == [r / o for r, o in zip(row["reference_s"], row["ours_s"])]
    assert row["ratio_median"] == statistics.median(row["ratios"])
    assert (row["ratio_min"], row["ratio_max"]) == (min(row["ratios"]), max(row["ratios"]))
    assert row["ratio_q1"] <= row["ratio_median"] <= row["ratio_q3"]
    assert (row["ours_best_s"], row["reference_best_s"]) == (min(row["ours_s"]),
                                                           min(row["reference_s"]))
    shown = next(l for l in lines if l.startswith(ROW)).split()
    assert f"{row['ratio_median']:.2f}x" in shown, shown
    assert not any("best of" in l for l in lines), done.stdout


def test_a_row_that_asks_for_its_best_rounds_shows_them_beneath_its_median():
    spec = importlib.util.spec_from_file_location("bench_runner", ROOT / "bench" / "run.py")
    runner = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(runner)

    def row(label, show_best):
        ours, ref = [3e-3, 1e-3, 2e-3], [1e-3, 0.5e-3, 4e-3]
        return runner.summarise({"label": label, "ours_s": ours, "reference_s": ref,
                                 "ratios": [r / o for r, o in zip(ref, ours)],
                                 "show_best": show_best})
    lines = runner.table_lines([row("moves with the machine", True), row("steady", False)], 3)
    assert lines[-3].startswith("moves with the machine") and lines[-1].startswith("steady")
    assert lines[-2].split() == ["best", "of", "3", "rounds", "1.00", "ms", "500.00", "us",
                                 "0.50x"], lines
