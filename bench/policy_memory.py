"""The memory an installed policy model costs: loads of a downloaded model against loads of the
same file from a local path.

Each case runs in a fresh process: it starts its services, loads their models (all at once on
one event loop), drops nothing, and reports its resident set before the loads, after them and at
its peak (VmHWM, reset before the loads). The models are MatMul models whose weights make up
their size; a loopback `http.server` in a process of its own serves them, each under as many
names as the case has URLs. Cases (sizes in MB):

    single   one service, one model of SIZE (default 500)
    four     four services, four URLs of one model of SIZE (default 100)
    sixteen  sixteen services, one URL of a model of SIZE (default 60)

    python bench/policy_memory.py [--case single|four|sixteen]... [--size MB] [--tree PATH]

--tree runs the same cases on another built checkout (its `python` folder is imported), e.g.
the main branch, besides this one.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

CASES = {"single": (1, 1, 500), "four": (4, 4, 100), "sixteen": (16, 1, 60)}

CHILD = r"""
import asyncio, json, logging, sys
tree, mode, services, base, names, folder = sys.argv[1:7]
sys.path.insert(0, tree)
from tarvo_core.networking.remote_policy import decisionhub as dh
logging.getLogger(dh.__name__).setLevel(logging.WARNING)
dh._DOWNLOAD_DIR = folder

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) // 1024
    raise KeyError(key)

names = names.split(",")
svcs = [dh.RemotePolicyEventBase(f"p{i}") for i in range(int(services))]
where = [base + "/" + n for n in names]  # URLs or paths, as `mode` says

async def main():
    small = where[0].rsplit("/", 1)[0] + "/small.onnx"
    assert await dh.RemotePolicyEventBase("warm").load_model(small)  # the runtime's first load
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    t = asyncio.get_running_loop().time()
    got = await asyncio.gather(*(s.load_model(where[i % len(where)])
                                 for i, s in enumerate(svcs)))
    took = asyncio.get_running_loop().time() - t
    assert got == [True] * len(svcs), got
    print(json.dumps({"before": before, "after": status("VmRSS"), "peak": status("VmHWM"),
                      "seconds": took}))

asyncio.run(main())
"""


def model(path, mb):
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    cols = max(1, mb * 2**20 // (4 * 3))
    w = numpy_helper.from_array(np.ones((3, cols), np.float32), "W")
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "W"], ["y"])], "mm",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [None, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [None, cols])], [w])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    onnx.save(m, str(path))


def serve(folder):
    proc = subprocess.Popen(
        [sys.executable, "-c", "import http.server, sys\n"
         "h = http.server.ThreadingHTTPServer(('127.0.0.1', 0), lambda *a: "
         "http.server.SimpleHTTPRequestHandler(*a, directory=sys.argv[1]))\n"
         "print(h.server_address[1], flush=True)\nh.serve_forever()", str(folder)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return proc, f"http://127.0.0.1:{int(proc.stdout.readline())}"


def run_case(tree, mode, services, base, names, folder):
    out = subprocess.run(
        [sys.executable, "-c", CHILD, tree, mode, str(services), base, ",".join(names), folder],
        capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--case", action="append", choices=list(CASES))
    ap.add_argument("--size", type=int, help="model size in MB (each case's own by default)")
    ap.add_argument("--tree", help="another built checkout to measure as well")
    args = ap.parse_args(argv[1:])
    trees = [("this tree", str(ROOT / "python"))]
    if args.tree:
        trees.append((args.tree, str(Path(args.tree) / "python")))
    work = Path(tempfile.mkdtemp(prefix="tarvo-bench-memory-"))
    proc = None
    try:
        served = work / "served"
        served.mkdir()
        model(served / "small.onnx", 0)
        proc, url = serve(served)
        print(f"{'case':<28} {'tree':<14} {'from':<5} {'before':>7} {'after':>7} {'added':>7} "
              f"{'peak':>7} {'peak added':>10} {'s':>6}   (MB)")
        for case in args.case or list(CASES):
            services, urls, mb = CASES[case]
            mb = args.size or mb
            names = [f"{case}-{i}.onnx" for i in range(urls)]
            model(served / names[0], mb)
            for other in names[1:]:
                os.link(served / names[0], served / other)
            label = f"{case}: {services} x {mb} MB, {urls} URL{'s' * (urls > 1)}"
            for tree_label, tree in trees:
                for mode, base in (("url", url), ("path", str(served))):
                    folder = work / "downloads"
                    r = run_case(tree, mode, services, base, names, str(folder))
                    shutil.rmtree(folder, ignore_errors=True)
                    print(f"{label:<28} {tree_label[-14:]:<14} {mode:<5} {r['before']:>7} "
                          f"{r['after']:>7} {r['after'] - r['before']:>7} {r['peak']:>7} "
                          f"{r['peak'] - r['before']:>10} {r['seconds']:>6.1f}", flush=True)
            for n in names:
                (served / n).unlink()
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait(10)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
