"""Remote perceptor isolation server: python server.py --host H --port P (served over gRPC)."""
import sys
from typing import Any, Dict
from pathlib import Path

try:
    import tarvo_core  # noqa: F401
except ImportError:  # run from a source tree
    sys.path.insert(0, str(Path(__file__).resolve().parents[4]))

import numpy as np

from tarvo_core.examples.simserve import CounterSim, main
from tarvo_core.networking.remote_perceptor.hostbridge import ServerTarvo


class DemoPerceptor(ServerTarvo, CounterSim):
    """Perceives the sum of an observation; otherwise answers like the demo simulator."""

    async def perceive(self, obs_spec: Any, obs: Any) -> Dict[str, float]:
        """{"total": the sum of the observation's entries, as a float}; `obs_spec` is not read."""
        return {"total": float(np.sum(obs))}


if __name__ == "__main__":
    main(DemoPerceptor)
