"""Example simulator server: python server.py --host H --port P --protocol grpc|http --env_init {...}"""
import sys
from pathlib import Path

try:
    import tarvo_core  # noqa: F401
except ImportError:  # run from a source tree
    sys.path.insert(0, str(Path(__file__).resolve().parents[4]))

from tarvo_core.examples.simserve import CounterSim, main

Simulator = CounterSim

if __name__ == "__main__":
    main(Simulator)
