"""Runs every benchmark module (bench/bench_*.py) and prints one table.

Each module exposes CASES: a list of (label, cpp_callable, reference_callable), zero-argument
callables doing the same work. The ratio is reference time / C++ time (higher is better for us).
    python bench/run.py [substring-filter]
"""
import importlib.util
import sys
import timeit
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "tests" / "fixtures"), str(HERE)]


def per_call(fn, min_time=0.2, repeat=5):
    t = timeit.Timer(fn)
    n, _ = t.autorange()
    n = max(n, int(n * min_time / 0.2))
    best = min(t.repeat(repeat=repeat, number=n))
    return best / n


def fmt(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.2f} ns"


def load(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def main(argv):
    flt = argv[1] if len(argv) > 1 else ""
    rows = []
    for path in sorted(HERE.glob("bench_*.py")):
        mod = load(path)
        for label, cpp, ref in mod.CASES:
            if flt and flt not in label and flt not in path.stem:
                continue
            cpp_t, ref_t = per_call(cpp), per_call(ref)
            rows.append((label, cpp_t, ref_t, ref_t / cpp_t))
            print(f"{label:<60} {fmt(cpp_t)} {fmt(ref_t)} {ref_t / cpp_t:7.2f}x", flush=True)
    print()
    print(f"{'what':<60} {'C++ path':>11} {'reference':>11} {'ratio':>8}")
    print("-" * 94)
    for label, c, r, ratio in rows:
        print(f"{label:<60} {fmt(c)} {fmt(r)} {ratio:7.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
