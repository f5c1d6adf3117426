"""The local training demo: three episodes end to end over a private redis-server, and the dry
run that writes the job description and exits 0."""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TRAIN = ROOT / "python" / "tarvo_core" / "examples" / "demo" / "train.py"
SUMMARY = re.compile(r"^episodes=3 steps=(\d+) steps/s=([\d.]+) mean_reward=(-?[\d.]+) "
                     r"success=(\d+)%$")


def run_demo(redis, tmp_path, *args):
    env = dict(os.environ, REDIS_URL=redis, PYTHONPATH=str(ROOT / "python"),
               TARVO_FLAGS_DRY_RUN_OUTPUT_DIR=str(tmp_path / "dry"), TARVO_PRINTS_ENABLED="true")
    env.pop("TARVO_FLAGS_DRY_RUN_ENABLED", None)
    return subprocess.run([sys.executable, str(TRAIN), *args], env=env, capture_output=True,
                          text=True, timeout=180, cwd=tmp_path)


def test_three_episodes(private_redis, tmp_path):
    url, _, _ = private_redis
    done = run_demo(url, tmp_path, "--episodes", "3", "--seed", "1")
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.strip().splitlines()
    assert [l.split()[0] for l in lines[:3]] == ["episode=1", "episode=2", "episode=3"]
    m = SUMMARY.match(lines[-1])
    assert m, lines[-1]
    steps = int(m.group(1))
    assert steps == sum(int(l.split()[1].split("=")[1]) for l in lines[:3]) > 0
    assert float(m.group(2)) > 0
    assert int(m.group(4)) == 100  # the proportional controller reaches every target
    for title in ("INIT SYSTEM", "INIT AGENT", "INIT DISTRIBUTED CLUSTER", "INIT SIMULATOR",
                  "INIT HISTORIAN", "INIT TRAINER"):
        assert f" {title} " in done.stderr
    assert "Trainer: initialized" in done.stderr


def test_dry_run_writes_the_job_and_exits(private_redis, tmp_path):
    url, _, _ = private_redis
    done = run_demo(url, tmp_path, "--episodes", "3", "--dry-run")
    assert done.returncode == 0, done.stderr[-3000:]
    path = tmp_path / "dry" / "output.json"
    assert f"Dry run: job description written to {path}" in done.stdout
    job = json.loads(path.read_text())
    assert job["agent"]["name"] == "reach-agent" and job["flags"]["dry_run_enabled"] is False
    assert "episode=" not in done.stdout


def test_sigint_stops_after_the_current_step(private_redis, tmp_path):
    import signal
    url, _, _ = private_redis
    env = dict(os.environ, REDIS_URL=url, PYTHONPATH=str(ROOT / "python"))
    env.pop("TARVO_FLAGS_DRY_RUN_ENABLED", None)
    proc = subprocess.Popen([sys.executable, str(TRAIN), "--episodes", "100000"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            cwd=tmp_path)
    try:
        first = proc.stdout.readline()
        assert first.startswith("episode=1 "), first
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0
    summary = out.strip().splitlines()[-1]
    assert summary.startswith("episodes=") and int(summary.split()[0].split("=")[1]) < 100000
