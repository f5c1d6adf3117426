"""Runs the benchmark modules (bench/bench_*.py) and prints one table.

The reference is the best straightforward Python a skeptic would write, returning the same values,
checked before timing.

Each module exposes CASES, rows of (label, ours, reference) whose two sides do the same work (see
benchutil for the forms a side takes: a callable, Call, Sent or Looped). Every row is measured in
interleaved rounds: the number of calls of each side is calibrated once so that one timing takes
about --target-ms; after one untimed round, each round times that many calls of ours and of the
reference, ours first in even rounds and the reference first in odd ones. A round's ratio is the
reference's time per call over ours (higher is better for us). The table gives, per row, the
median time per call of each side, the median of the per-round ratios, their interquartile range
and their extremes; the same figures, every round's and the machine's load with them, go to a
JSON file in bench/results/. A module's SHOW_BEST names rows whose median follows the machine
more than the code (the row's notes say why): beneath such a row the table also gives each
side's best round and their ratio.

    python bench/run.py [--rounds N] [--target-ms MS] [--out FILE] [substring-filter]

The filter keeps the rows whose label or module name contains it. A module with figures of its
own and nothing to compare against (no CASES, a `main` that prints its table) runs when the filter
names it; its status (main's result, 0 when the goals are met) is the run's. The garbage
collector stays on (allocation-heavy code pays for it as it would in use); what the modules built
at import time is frozen out of its sweeps so that their size does not weigh on the rows timed
after them.
"""
import argparse
import datetime
import gc
import importlib.util
import json
import os
import platform
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "tests" / "fixtures"), str(HERE)]

from benchutil import as_call  # noqa: E402

CALIBRATE_FLOOR = 2e-3  # a calibration timing shorter than this is too noisy to scale from


def calibrate(run, target):
    """Calls per timing so that one timing of `run` takes about `target` seconds (at least 1)."""
    run(1)  # first call: lazy imports, caches, allocator
    n = 1
    while True:
        t = run(n)
        if t >= CALIBRATE_FLOOR or n >= 1 << 30:
            break
        n *= 10 if t < CALIBRATE_FLOOR / 20 else 2
    return max(1, round(n * target / max(t, 1e-9)))


def measure(ours, ref, rounds, target):
    """Interleaved rounds of one row: per-call times of both sides and the per-round ratios."""
    run_ours, run_ref = ours.timer(), ref.timer()
    n_ours, n_ref = calibrate(run_ours, target), calibrate(run_ref, target)
    run_ours(n_ours)
    run_ref(n_ref)
    ours_t, ref_t = [], []
    for r in range(rounds):
        if r % 2 == 0:
            a = run_ours(n_ours)
            b = run_ref(n_ref)
        else:
            b = run_ref(n_ref)
            a = run_ours(n_ours)
        ours_t.append(a / n_ours)
        ref_t.append(b / n_ref)
    ratios = [b / a for a, b in zip(ours_t, ref_t)]
    return {"calls_ours": n_ours, "calls_reference": n_ref, "ours_s": ours_t,
            "reference_s": ref_t, "ratios": ratios}


def summarise(row):
    ratios = row["ratios"]
    if len(ratios) > 1:
        q1, _, q3 = statistics.quantiles(ratios, n=4, method="inclusive")
    else:
        q1 = q3 = ratios[0]
    ours_best, ref_best = min(row["ours_s"]), min(row["reference_s"])
    row.update(ours_median_s=statistics.median(row["ours_s"]),
               reference_median_s=statistics.median(row["reference_s"]),
               ours_best_s=ours_best, reference_best_s=ref_best,
               ratio_of_bests=ref_best / ours_best,
               ratio_median=statistics.median(ratios), ratio_q1=q1, ratio_q3=q3,
               ratio_min=min(ratios), ratio_max=max(ratios))
    return row


def fmt(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit:<2}"
    return f"{seconds / 1e-9:8.2f} ns"


def span(lo, hi):
    return f"{lo:.2f}-{hi:.2f}"


def row_lines(r, rounds, width):
    """A row's line of the table, and its best rounds' beneath it when the row asks for them."""
    lines = [f"{r['label']:<{width}}  {fmt(r['ours_median_s'])}  "
             f"{fmt(r['reference_median_s'])}  {r['ratio_median']:7.2f}x  "
             f"{span(r['ratio_q1'], r['ratio_q3']):>11}  "
             f"{span(r['ratio_min'], r['ratio_max']):>11}"]
    if r.get("show_best"):
        lines.append(f"{'  best of ' + str(rounds) + ' rounds':<{width}}  "
                     f"{fmt(r['ours_best_s'])}  {fmt(r['reference_best_s'])}  "
                     f"{r['ratio_of_bests']:7.2f}x")
    return lines


def table_lines(rows, rounds):
    width = max([len("what")] + [len(r["label"]) for r in rows])
    head = (f"{'what':<{width}}  {'ours/call':>11}  {'ref/call':>11}  {'ratio':>8}  "
            f"{'IQR':>11}  {'min-max':>11}")
    lines = [f"ratio: reference time / our time per call, median of {rounds} interleaved rounds "
             "(order alternating); IQR and min-max: of the per-round ratios", "", head,
             "-" * len(head)]
    for r in rows:
        lines += row_lines(r, rounds, width)
    return lines


def load(path):
    if path.stem in sys.modules:  # already imported by another benchmark module
        return sys.modules[path.stem]
    spec = importlib.util.spec_from_file_location(path.stem, path)
    mod = importlib.util.module_from_spec(spec)
    sys.modules[path.stem] = mod
    spec.loader.exec_module(mod)
    return mod


def git_state():
    try:
        commit = subprocess.run(["git", "rev-parse", "HEAD"], cwd=ROOT, capture_output=True,
                                text=True, check=True).stdout.strip()
        dirty = bool(subprocess.run(["git", "status", "--porcelain"], cwd=ROOT,
                                    capture_output=True, text=True, check=True).stdout.strip())
        return commit, dirty
    except (OSError, subprocess.CalledProcessError):
        return None, None


def loadavg():
    try:
        return list(os.getloadavg())
    except OSError:
        return None


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("filter", nargs="?", default="",
                   help="keep rows whose label or module name contains this text")
    p.add_argument("--rounds", type=int, default=15, help="interleaved rounds per row (15)")
    p.add_argument("--target-ms", type=float, default=20.0,
                   help="duration of one timing of one side, in milliseconds (20)")
    p.add_argument("--out", type=Path, default=None,
                   help="JSON results file (default bench/results/bench-<UTC time>.json)")
    args = p.parse_args(argv)
    if args.rounds < 1:
        p.error("--rounds must be at least 1")
    if not 0 < args.target_ms <= 10_000:
        p.error("--target-ms must be in (0, 10000]")
    return args


def private_tmp():
    """A temporary directory of the run's own (TMPDIR for its children too), removed when the
    process exits, after every benchmark module's own exit handlers: a run leaves the system's
    temporary directory as it found it."""
    import atexit
    import shutil
    import tempfile
    d = tempfile.mkdtemp(prefix="tarvo-bench-run-")
    atexit.register(shutil.rmtree, d, ignore_errors=True)
    os.environ["TMPDIR"] = tempfile.tempdir = d
    return d


def main(argv):
    args = parse(argv[1:])
    private_tmp()
    started = datetime.datetime.now(datetime.timezone.utc)
    commit, dirty = git_state()
    meta = {"started": started.isoformat(timespec="seconds"), "commit": commit, "dirty": dirty,
            "python": sys.version.split()[0], "platform": platform.platform(),
            "cpus": os.cpu_count(), "loadavg_start": loadavg(), "rounds": args.rounds,
            "target_ms": args.target_ms, "filter": args.filter,
            "ratio": "reference seconds per call / ours, per round"}
    print(f"load average at start: {meta['loadavg_start']}", file=sys.stderr, flush=True)
    rows = []
    tables = 0
    table_status = 0
    for path in sorted(HERE.glob("bench_*.py")):
        mod = load(path)
        gc.collect()
        gc.freeze()
        if not mod.CASES and hasattr(mod, "main") and args.filter and args.filter in path.stem:
            print(f"{path.stem}:", flush=True)
            table_status = table_status or (mod.main() or 0)
            tables += 1
        show_best = frozenset(getattr(mod, "SHOW_BEST", ()))
        unknown = show_best - {label for label, _, _ in mod.CASES}
        if unknown:
            raise SystemExit(f"{path.name}: SHOW_BEST names no row of CASES: {sorted(unknown)}")
        for label, ours, ref in mod.CASES:
            if args.filter and args.filter not in label and args.filter not in path.stem:
                continue
            ours, ref = as_call(ours), as_call(ref)
            row = {"module": path.stem, "label": label, "kind_ours": ours.kind,
                   "kind_reference": ref.kind, "show_best": label in show_best}
            row.update(measure(ours, ref, args.rounds, args.target_ms / 1e3))
            rows.append(summarise(row))
            print("\n".join(row_lines(row, args.rounds, max(len("what"), len(label)))),
                  file=sys.stderr, flush=True)
    meta["loadavg_end"] = loadavg()
    if not rows:
        if tables:
            return table_status
        print(f"no row matches {args.filter!r}", file=sys.stderr)
        return 1
    print("\n".join(table_lines(rows, args.rounds)))
    print(f"load average: {meta['loadavg_start']} at start, {meta['loadavg_end']} at end")
    out = args.out or HERE / "results" / f"bench-{started.strftime('%Y%m%d-%H%M%S')}.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"meta": meta, "rows": rows}, indent=1) + "\n")
    print(f"results: {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
