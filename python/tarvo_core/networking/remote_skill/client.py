"""Remote skill clients and their factory."""
from tarvo_core.networking.componentclient import ComponentClient


class Client(ComponentClient):
    """The caller's end of a remote skill server; await `init` before use."""


def make(**kw) -> Client:
    return Client(**kw)
