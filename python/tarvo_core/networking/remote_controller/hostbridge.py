"""The contract a remote controller server implements, served over the simulator transports."""
from tarvo_core.networking.sim.hostbridge import ServerTarvo as _SimServerTarvo


class ServerTarvo(_SimServerTarvo):
    """A remote controller as the servers serve it."""
