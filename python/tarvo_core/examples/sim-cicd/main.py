"""Entry point of the demo simulator image: python main.py --host H --port P [--protocol ...]"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "module"))
try:
    import tarvo_core  # noqa: F401
except ImportError:  # run from a source tree
    sys.path.insert(0, str(Path(__file__).resolve().parents[3]))

from simulator import Simulator  # noqa: E402

from tarvo_core.examples.simserve import main  # noqa: E402

if __name__ == "__main__":
    main(Simulator)
