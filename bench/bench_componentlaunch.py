"""Remote perceptor client access by address (run for every remote perceptor set-up) and
create_client, with the client factory stubbed to a cheap object, against Python
implementations of the same steps.

Reference: the same argument checks (each argument checked once per call: get_client's address
branch makes the client in place rather than through a second checked coroutine, as ours does),
the same client test first (skipped for an exact str, which is never a client: the client class
is an abstract base class, whose isinstance test is slow), the same keywords to the factory. The clients made (the factory's
keywords) are checked equal before timing."""
from benchutil import Call, Sent, drive, same
from tarvo_core.networking.remote_perceptor import client as perceptor_client
from tarvo_core.networking.remote_perceptor import sensinghosttools


class CheapFactory:
    Client = perceptor_client.Client
    make = dict  # the "client" is the keywords it was made with


sensinghosttools._component_client = CheapFactory
_component_client = CheapFactory
Client = perceptor_client.Client
URL = "https://example.invalid/perceptor"


def _checked(value, name, none_ok=False):
    if not (type(value) is str or (none_ok and value is None)):
        raise TypeError(f"Argument '{name}' has incorrect type")


def _make_by_address(address, protocol, remote_url):
    return _component_client.make(run_id="sim-validation-run-id", sim_id="sim-validation-sim-id",
                                  env_id="sim-validation-env-id", address=address,
                                  remote_url=remote_url, protocol=protocol)


async def py_by_address(address, protocol="grpc", remote_url=None):
    _checked(address, "address")
    _checked(protocol, "protocol")
    _checked(remote_url, "remote_url", True)
    return _make_by_address(address, protocol, remote_url)


async def py_get_client(sim, protocol="grpc", remote_url=None):
    _checked(protocol, "protocol")
    _checked(remote_url, "remote_url", True)
    if type(sim) is not str and isinstance(sim, Client):  # Client is an ABC: a costly test
        return sim
    if ":" in sim:
        return _make_by_address(sim, protocol, remote_url)
    raise NotImplementedError


def py_create_client(protocol="grpc", env_id="my-env-id", host="localhost", port=1707,
                     remote_url=None):
    _checked(remote_url, "remote_url", True)
    address = f"{host}:{port}"
    if protocol == "http":
        address = "http://" + address
    return _component_client.make(run_id="my-run-id", sim_id="my-sim-id", env_id=env_id,
                                  address=address, remote_url=remote_url, protocol=protocol)


assert same(drive(sensinghosttools.get_client("localhost:1707", "grpc", URL)),
            drive(py_get_client("localhost:1707", "grpc", URL)))
assert same(drive(sensinghosttools._get_client_by_address("h:1", "http", None)),
            drive(py_by_address("h:1", "http", None)))
assert same(sensinghosttools.create_client(remote_url=URL), py_create_client(remote_url=URL))
assert same(sensinghosttools.create_client("http", "e", "h", 2),
            py_create_client("http", "e", "h", 2))

CASES = [
    ("sensinghosttools.get_client by address",
     Sent(sensinghosttools.get_client, "localhost:1707", "grpc", URL),
     Sent(py_get_client, "localhost:1707", "grpc", URL)),
    ("sensinghosttools.create_client",
     Call(sensinghosttools.create_client, remote_url=URL), Call(py_create_client, remote_url=URL)),
]
