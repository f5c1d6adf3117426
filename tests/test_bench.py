"""The benchmark runner as the README gives it: `python bench/run.py [--rounds N] [filter]` times
the rows the filter keeps in interleaved rounds and prints each row's median ratio (reference /
ours) with its interquartile range and extremes; every round's figures go to the results file."""
import json
import statistics
import sys

from testkit import ROOT, run_child

ROW = "textpacker: json.dumps(step reply, cls=JsonEncoder)"


def test_the_runner_prints_the_table_and_writes_the_rounds(tmp_path):
    out = tmp_path / "rounds.json"
    done = run_child([sys.executable, str(ROOT / "bench" / "run.py"), "--rounds", "3",
                      "--target-ms", "1", "--out", str(out), "bench_textpacker"], cwd=tmp_path)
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
    shown = next(l for l in lines if l.startswith(ROW)).split()
    assert f"{row['ratio_median']:.2f}x" in shown, shown
