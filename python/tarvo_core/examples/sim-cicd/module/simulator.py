"""The demo container's simulator."""
from tarvo_core.examples.simserve import CounterSim

Simulator = CounterSim
