"""This tree's rows against another checkout's: the `ours` side of every row of bench/bench_*.py
timed with this tree's modules and with the other checkout's, in interleaved rounds.

    python bench/trees.py OTHER [--rounds 15] [--pairs 4] [--target-ms 20] [--out FILE] [filter]

OTHER is a checkout with its modules built (its python/ and tests/fixtures/ are used; its bench/
is not). For each benchmark module, a pair of worker processes runs this tree's benchmark code:
one imports this tree's modules, the other the other checkout's (through a copy of bench/ in a
scratch folder whose python/ and tests/fixtures/ point into OTHER). Both run on this interpreter
and inherit the driver's CPU affinity, and only one of them works at a time: each round times one
row's calls in one worker and then in the other, the order alternating. So both sides see the same
machine within milliseconds of each other, which timings in separate runs of run.py do not (the
speed of a shared machine drifts by more than the differences looked for). The ratio of a round is
the other tree's time per call over this tree's (higher is better for this tree). Each module gets
--pairs fresh pairs of workers (which starts first alternating), --rounds rounds per row each.

The table gives, per row, the median time per call on each side, the median ratio over all rounds,
its interquartile range and the median of each pair; rows whose module fails to import with the
other checkout's modules, or that it lacks, are listed as such. Every round goes to a JSON file in
bench/results/.
"""
import argparse
import datetime
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent


def worker(stem):
    """Serves one benchmark module's rows: prep LABEL calibrates, run times one round."""
    channel = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)  # what the benchmark modules print goes to stderr, not into the channel
    import run  # noqa: F401 - puts this root's python/, tests/fixtures/ and bench/ on sys.path
    from benchutil import as_call

    def say(**reply):
        channel.write(json.dumps(reply) + "\n")

    try:
        cases = list(run.load(HERE / f"{stem}.py").CASES)
    except Exception as e:  # noqa: BLE001 - reported as the module's failure
        say(error=f"{type(e).__name__}: {e}")
        return
    gc.collect()
    gc.freeze()
    sides = {label: as_call(ours) for label, ours, _ in cases}
    say(labels=list(sides))
    timer = calls = None
    for line in sys.stdin:
        cmd = json.loads(line)
        try:
            if cmd["op"] == "prep":
                timer = sides[cmd["label"]].timer()
                calls = run.calibrate(timer, cmd["target"])
                timer(calls)
                say(calls=calls)
            elif cmd["op"] == "run":
                say(seconds=timer(calls) / calls)
        except Exception as e:  # noqa: BLE001 - the row's failure, reported by the driver
            say(error=f"{type(e).__name__}: {e}")


class Worker:
    def __init__(self, bench_dir, stem):
        self.proc = subprocess.Popen([sys.executable, str(bench_dir / "trees.py"), "--worker", stem],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1)
        self.hello = self.read()

    def read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"worker exited (rc {self.proc.wait()})")
        return json.loads(line)

    def ask(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        return self.read()

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def scratch_root(other):
    """A root whose bench/ is a copy of this one and whose modules are the other checkout's."""
    root = Path(tempfile.mkdtemp(prefix="tarvo-bench-trees-"))
    shutil.copytree(HERE, root / "bench", ignore=shutil.ignore_patterns("results", "__pycache__"))
    (root / "tests").mkdir()
    (root / "python").symlink_to(other / "python")
    (root / "tests" / "fixtures").symlink_to(other / "tests" / "fixtures")
    return root


class RowFailed(Exception):
    pass


def timed(worker, **cmd):
    reply = worker.ask(**cmd)
    if "error" in reply:
        raise RowFailed(reply["error"])
    return reply


def compare(stem, dirs, args, rows):
    for pair in range(args.pairs):
        order = ("here", "other") if pair % 2 == 0 else ("other", "here")
        workers = {}
        try:
            for side in order:
                workers[side] = Worker(dirs[side], stem)
            here, other = workers["here"].hello, workers["other"].hello
            if "error" in here:
                raise RuntimeError(f"{stem} fails with this tree's modules: {here['error']}")
            labels = [label for label in here["labels"] if not args.filter
                      or args.filter in label or args.filter in stem]
            if not labels:
                return
            for label in labels:
                row = rows.setdefault(label, {"module": stem, "label": label, "here_s": [],
                                              "other_s": [], "ratios": [], "pair_medians": []})
                if label not in other.get("labels", ()):
                    row["missing"] = other.get("error", "no such row")
                    continue
                if "failed" in row:
                    continue
                try:
                    for side in order:
                        timed(workers[side], op="prep", label=label, target=args.target_ms / 1e3)
                    ratios = []
                    for r in range(args.rounds):
                        t = {s: timed(workers[s], op="run")["seconds"]
                             for s in (order if r % 2 == 0 else order[::-1])}
                        row["here_s"].append(t["here"])
                        row["other_s"].append(t["other"])
                        ratios.append(t["other"] / t["here"])
                except RowFailed as e:
                    row["failed"] = str(e)
                    continue
                row["ratios"] += ratios
                row["pair_medians"].append(statistics.median(ratios))
        finally:
            for w in workers.values():
                w.close()


def table_lines(rows, other):
    from run import fmt
    width = max([len("what")] + [len(r["label"]) for r in rows])
    head = (f"{'what':<{width}}  {'here/call':>11}  {'other/call':>11}  {'ratio':>8}  "
            f"{'IQR':>11}  medians of the pairs")
    lines = [f"ratio: time per call with {other}'s modules / with this tree's, median of the "
             "interleaved rounds; IQR: of those rounds", "", head, "-" * len(head)]
    for r in rows:
        if "missing" in r:
            lines.append(f"{r['label']:<{width}}  not in the other tree: {r['missing']}")
            continue
        if "failed" in r:
            lines.append(f"{r['label']:<{width}}  failed: {r['failed']}")
            continue
        q1, _, q3 = statistics.quantiles(r["ratios"], n=4, method="inclusive")
        lines.append(f"{r['label']:<{width}}  {fmt(statistics.median(r['here_s']))}  "
                     f"{fmt(statistics.median(r['other_s']))}  "
                     f"{statistics.median(r['ratios']):7.2f}x  {f'{q1:.2f}-{q3:.2f}':>11}  "
                     + " ".join(f"{m:.2f}" for m in r["pair_medians"]))
    return lines


def main(argv):
    if argv[1:2] == ["--worker"]:
        worker(argv[2])
        return 0
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("other", type=Path, help="the other checkout (its modules built)")
    p.add_argument("filter", nargs="?", default="",
                   help="keep rows whose label or module name contains this text")
    p.add_argument("--rounds", type=int, default=15, help="interleaved rounds per pair (15)")
    p.add_argument("--pairs", type=int, default=4, help="pairs of workers per module (4)")
    p.add_argument("--target-ms", type=float, default=20.0,
                   help="duration of one timing of one side, in milliseconds (20)")
    p.add_argument("--out", type=Path, default=None,
                   help="JSON results file (default bench/results/trees-<UTC time>.json)")
    args = p.parse_intermixed_args(argv[1:])
    other = args.other.resolve()
    if not (other / "python").is_dir():
        p.error(f"{other} has no python/ folder")
    if args.rounds < 1 or args.pairs < 1:
        p.error("--rounds and --pairs must be at least 1")
    sys.path.insert(0, str(HERE))
    import run

    started = datetime.datetime.now(datetime.timezone.utc)
    root = scratch_root(other)
    rows = {}
    try:
        dirs = {"here": HERE, "other": root / "bench"}
        for path in sorted(HERE.glob("bench_*.py")):
            compare(path.stem, dirs, args, rows)
            for label in [r["label"] for r in rows.values() if r["module"] == path.stem]:
                print(table_lines([rows[label]], other)[-1], file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if not rows:
        print(f"no row matches {args.filter!r}", file=sys.stderr)
        return 1
    print("\n".join(table_lines(list(rows.values()), other)))
    commit, dirty = run.git_state()
    meta = {"started": started.isoformat(timespec="seconds"), "commit": commit, "dirty": dirty,
            "other": str(other), "rounds": args.rounds, "pairs": args.pairs,
            "target_ms": args.target_ms, "filter": args.filter,
            "ratio": "other tree's seconds per call / this tree's, per round"}
    out = args.out or HERE / "results" / f"trees-{started.strftime('%Y%m%d-%H%M%S')}.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"meta": meta, "rows": list(rows.values())}, indent=1) + "\n")
    print(f"results: {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
