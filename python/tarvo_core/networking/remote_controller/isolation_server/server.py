"""Remote controller isolation server: python server.py --host H --port P (served over gRPC)."""
import sys
from pathlib import Path

try:
    import tarvo_core  # noqa: F401
except ImportError:  # run from a source tree
    sys.path.insert(0, str(Path(__file__).resolve().parents[4]))

from tarvo_core.examples.simserve import CounterSim, main
from tarvo_core.networking.remote_controller.hostbridge import ServerTarvo


class DemoController(CounterSim, ServerTarvo):
    """Answers the contract like the demo simulator."""


if __name__ == "__main__":
    main(DemoController)
