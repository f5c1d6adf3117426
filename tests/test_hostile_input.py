"""Deep, self-containing and hostile inputs: each raises a Python error, the interpreter lives."""
import asyncio
import io
import json
import os
import pickle
import struct
import sys
import tarfile
import time
from pathlib import Path

import numpy as np
import pytest

from testkit import CHILD_WAIT, run_child


# The package tree under test (the sanitizer run points at its own build).
PY_ROOT = os.environ.get("TARVO_PY_ROOT") or str(Path(__file__).resolve().parent.parent / "python")
SYM = tarfile.SYMTYPE

# Deep inputs: every recursive walk counts its levels on the interpreter's recursion count, so an
# input nested far past the limit raises RecursionError where a walk without a guard would take
# the C stack down. The inputs are built iteratively; every case of a table runs in one child
# interpreter (a crash there is reported for its case and the rest run in a new one). Each case is
# run DEPTH deep and a little past twice the interpreter's limit: a walk with a private, larger
# cap of its own would pass the first and not the second.
DEPTH = 100_000
NEAR_LIMIT = 2_100

# Shared by the cases, built once per child interpreter: nested spaces, samples and forms.
PRELUDE = """
import functools
import numpy as np

def nest(leaf, wrap):
    v = leaf
    for _ in range(DEPTH):
        v = wrap(v)
    return v

@functools.cache
def deep_space(kind):
    from gymnasium import spaces as gym
    from tarvo_core import spaces
    make = {
        "Dict": lambda s: spaces.Dict({"k": s}),
        "Tuple": lambda s: spaces.Tuple([s]),
        "gym Dict": lambda s: gym.Dict({"k": s}),
        "gym Tuple": lambda s: gym.Tuple([s]),
    }[kind]
    leaf = (gym if kind.startswith("gym") else spaces).Discrete(2)
    return nest(leaf, make)

@functools.cache
def deep_sample(kind):
    return nest(0, (lambda v: {"k": v}) if "Dict" in kind else (lambda v: (v,)))

def deep_form(kind):
    leaf = {"type": "Discrete", "n": 2}
    if kind == "Dict":
        return nest(leaf, lambda f: {"type": "Dict", "spaces": {"k": f}, "order": ["k"]})
    return nest(leaf, lambda f: {"type": "Tuple", "spaces": [f], "order": [0]})
"""

NEST_SPACES = """
from tarvo_core.proto.quorvanel.v1 import main_pb2 as p
from tarvo_core.networking.deserializer import Deserializer
root = p.Space(); cur = root
for i in range(DEPTH):
    cur = {kind}
cur.discrete.n = 2
"""

WALKERS = {
    "deserialize spaces in Sequence": NEST_SPACES.format(kind="cur.sequence.space")
    + "Deserializer.deserialize(root)",
    "deserialize spaces in Tuple": NEST_SPACES.format(kind="cur.tuple.spaces.add()")
    + "Deserializer.deserialize(root)",
    "deserialize spaces in Dict": NEST_SPACES.format(kind="cur.dict.spaces['k']")
    + "Deserializer.deserialize(root)",
    "deserialize value tuples": """
from tarvo_core.proto.quorvanel.v1 import main_pb2 as p
from tarvo_core.networking.deserializer import Deserializer
root = p.DataType(); cur = root
for i in range(DEPTH):
    cur = cur.tuple.values.add()
cur.int32 = 1
Deserializer.deserialize(root)""",
    "deserialize value maps in a thread": """
import threading
from tarvo_core.proto.quorvanel.v1 import main_pb2 as p
from tarvo_core.networking.deserializer import Deserializer
root = p.DataType(); cur = root
for i in range(DEPTH):
    cur = cur.map.values['k']
cur.int32 = 1
threading.stack_size(8 << 20)  # the main thread's usual stack
err = []
def run():
    try:
        Deserializer.deserialize(root)
    except RecursionError as e:
        err.append(e)
t = threading.Thread(target=run); t.start(); t.join()
raise err[0]""",
    "serialize nested tuples": """
from tarvo_core.networking.serializer import Serializer
Serializer.serialize(nest((1,), lambda v: (v,)))""",
    "serialize nested maps": """
from tarvo_core.networking.serializer import Serializer
Serializer.serialize(nest({}, lambda v: {'k': v}))""",
    "wire writer nested lists": """
from tarvo_core.networking.serializer import _to_wire
_to_wire(nest([1.0], lambda v: [v]))""",
    "wire writer nested maps in a step reply": """
from tarvo_core.networking.serializer import _message_to_wire
from tarvo_core.proto.quorvanel.v1 import main_pb2 as p
_message_to_wire(p.StepResponse, (nest({}, lambda v: {'k': v}), 0.0, False, False, None))""",
    "JSON request body": """
from tarvo_core.agent.skill import abilityrelay
abilityrelay._request_body("m", [nest({}, lambda v: {'k': [v]})])""",
    "combine_runbooks": """
from tarvo_core.config.knobtools import combine_runbooks
combine_runbooks(nest({}, lambda v: {'k': v}), nest({}, lambda v: {'k': v}))""",
    "AttrDict": """
from tarvo_core.utils.fieldmap import AttrDict
AttrDict(nest({}, lambda v: {'k': v}))""",
    "OrderedAttrDict": """
from collections import OrderedDict
from tarvo_core.utils.rankedfieldmap import OrderedAttrDict
OrderedAttrDict(nest(OrderedDict(), lambda v: OrderedDict(k=v)))""",
    "Sensor observation as attribute dictionaries": """
from tarvo_core.agent.sensors.sensor import Sensor
Sensor("s", sensor_mapping="lambda obs: 0").sense(nest({}, lambda v: {'k': v}))""",
    "Skill.add_scenario of nested lists": """
import sys
sys.path.insert(0, TESTS)
from skillkinds import Teacher
from tarvo_core.agent.skill.skill import Skill
Skill("c", Teacher).add_scenario(nest([], lambda v: [v]))""",
    "extract_connection_urls": """
from tarvo_core.networking import arenafinder
arenafinder.extract_connection_urls({"status": {"sim": nest("x", lambda v: [v])}}, "ns")""",
    "perceptor node endpoints": """
from tarvo_core.networking.remote_perceptor.v2 import node
node._flatten_endpoints(nest(["x"], lambda v: {"k": [v]}))""",
    "flatten_object_numpy": """
from tarvo_core.utils.domaintools import flatten_object_numpy
flatten_object_numpy(nest([1.0], lambda v: [v]))""",
    "give_np_arrays_dimensions": """
from tarvo_core.utils.domaintools import give_np_arrays_dimensions
give_np_arrays_dimensions(nest({}, lambda v: {'k': v}))""",
    "make_np_array": """
from tarvo_core.utils.domaintools import make_np_array
make_np_array(nest((1.0,), lambda v: {'k': (v,)}))""",
    "combine_masks": """
from tarvo_core.utils.domaintools import combine_masks
combine_masks(nest([1], lambda v: {'k': [v]}), nest([1], lambda v: {'k': [v]}))""",
    "sensor to array": """
from tarvo_core.utils.domaintools import _convert_sensor_to_numpy_array
_convert_sensor_to_numpy_array(nest({}, lambda v: {'k': v}))""",
    "value to space": """
from tarvo_core.utils.domaintools import _convert_value_to_gym_space
_convert_value_to_gym_space(nest({'x': 1.0}, lambda v: {'k': v}))""",
    "action_fits_mask": """
from tarvo_core.utils.domaintools import action_fits_mask
action_fits_mask(deep_sample("Tuple"), nest(np.ones(2), lambda v: (v,)), deep_space("Tuple"))""",
    "unsquash_action": """
from tarvo_core.utils.domaintools import unsquash_action
unsquash_action(deep_sample("Tuple"), deep_space("Tuple"))""",
    "flatten of an unknown space": """
from tarvo_core.utils.domaintools import _flatten_unknown
_flatten_unknown(deep_space("Dict"), deep_sample("Dict"))""",
    "convert_to_tarvo_space of a gym Dict": """
from tarvo_core.spaces import convert_to_tarvo_space
convert_to_tarvo_space(deep_space("gym Dict"))""",
    "convert_to_tarvo_space of a gym Tuple": """
from tarvo_core.spaces import convert_to_tarvo_space
convert_to_tarvo_space(deep_space("gym Tuple"))""",
    "Dict containing itself": """
from tarvo_core.spaces import Dict, Discrete
d = Dict({'a': Discrete(2)})
d.spaces['self'] = d
d.flat_action_size()""",
    "Tuple containing itself, flat length": """
from tarvo_core.spaces import Tuple, Discrete
t = Tuple([Discrete(2)])
t.spaces = t.spaces + (t,)
t.unflatten_sample([0, 1])""",
}

for _kind in ("gym Dict", "gym Tuple", "Dict"):
    WALKERS[f"convert_space_to_json of a {_kind}"] = f"""
from tarvo_core.utils.shapetools import convert_space_to_json
convert_space_to_json(deep_space({_kind!r}))"""

# The space operations of the composites, on a space, sample or form nested DEPTH deep.
SPACE_CALLS = {
    "sample": "sample()",
    "flatten": "flatten()",
    "flatten_sample": "flatten_sample(SAMPLE)",
    "unflatten_sample": "unflatten_sample(np.zeros(2))",
    "flat_action_size": "flat_action_size()",
    "get_action_mask_space": "get_action_mask_space()",
    "get_no_action_mask": "get_no_action_mask()",
    "has_only_discrete_subspaces": "has_only_discrete_subspaces()",
    "generate_sensors": "generate_sensors()",
    "to_json": "to_json()",
    "reshape": "reshape(SAMPLE)",
    "unbatch_sample": "unbatch_sample(SAMPLE)",
    "expand_dims_of_batch": "expand_dims_of_batch(SAMPLE)",
    "coerce_sample": "coerce_sample(SAMPLE)",
}
for _kind in ("Dict", "Tuple"):
    for _name, _call in SPACE_CALLS.items():
        WALKERS[f"{_kind}.{_name}"] = (
            f"deep_space({_kind!r}).{_call.replace('SAMPLE', f'deep_sample({_kind!r})')}")
    WALKERS[f"{_kind} from_json"] = f"""
from tarvo_core.spaces import from_json
from_json(deep_form({_kind!r}))"""
WALKERS["Tuple.fit_mask"] = 'deep_space("Tuple").fit_mask(nest(np.ones(2), lambda v: (v,)))'

RUNNER = """
import json, os, sys
sys.path.insert(0, PY_ROOT)
shared = {"DEPTH": DEPTH, "TESTS": TESTS}
exec(PRELUDE, shared)
kept = []
for name, src in json.loads(sys.stdin.read()):
    print(json.dumps(["start", name]), flush=True)
    ns = dict(shared)
    try:
        exec(src, ns)
        outcome = "returned"
    except BaseException as e:
        outcome = f"{type(e).__name__}: {str(e)[:300]}"
    kept.append(ns)  # the inputs outlive the walks: only the walk is under test
    print(json.dumps(["done", name, outcome]), flush=True)
sys.stdout.flush()
os._exit(0)
"""


def run_table(cases: dict, depth: int) -> dict:
    """Outcome of each case ("<exception type>: <message>", "returned", or how the child died)."""
    outcomes = {}
    todo = list(cases.items())
    head = (f"PY_ROOT = {PY_ROOT!r}\nTESTS = {str(Path(__file__).parent)!r}\nDEPTH = {depth}\n"
            f"PRELUDE = {PRELUDE!r}\n")
    deadline = time.monotonic() + CHILD_WAIT  # every child of the table, within one test
    while todo:
        r = run_child([sys.executable, "-c", head + RUNNER], input=json.dumps(todo),
                      timeout=max(deadline - time.monotonic(), 1.0))
        running = None
        for line in r.stdout.splitlines():
            event = json.loads(line)
            if event[0] == "start":
                running = event[1]
            else:
                outcomes[event[1]] = event[2]
                running = None
        if running is None and r.returncode == 0:
            break
        died = f"child died (exit {r.returncode}): {r.stderr[-1500:]}"
        if running is None:  # before any case started
            outcomes.update((name, died) for name, _ in todo)
            break
        outcomes[running] = died
        todo = [(name, src) for name, src in todo if name not in outcomes]
    return outcomes


@pytest.fixture(scope="module")
def deep_outcomes():
    tables = {}

    def at(depth):
        if depth not in tables:
            tables[depth] = run_table(WALKERS, depth)
        return tables[depth]
    return at


@pytest.mark.parametrize("depth", [NEAR_LIMIT, DEPTH])
@pytest.mark.parametrize("name", WALKERS)
def test_deep_input_raises_recursion_error(deep_outcomes, name, depth):
    assert deep_outcomes(depth)[name].startswith("RecursionError:"), deep_outcomes(depth)[name]


# "custom" array payloads --------------------------------------------------------------------

def custom_array(payload: bytes, shape):
    from tarvo_core.proto.quorvanel.v1 import main_pb2 as p
    dt = p.DataType()
    dt.array.dtype = "custom"
    dt.array.shape.extend(shape)
    dt.array.values = payload
    return dt


def shared_lists_bomb() -> bytes:
    # Each level is a list holding the previous one ten times, shared through the memo.
    out = [pickle.PROTO + b"\x02", pickle.EMPTY_LIST, pickle.BINPUT + b"\x00"]
    for level in range(1, 9):
        out += [pickle.EMPTY_LIST, pickle.BINPUT + bytes([level]), pickle.MARK]
        out += [pickle.BINGET + bytes([level - 1])] * 10
        out += [pickle.APPENDS]
    out += [pickle.STOP]
    return b"".join(out)


def memo_get(i: int) -> bytes:
    return pickle.BINGET + bytes([i]) if i < 256 else pickle.LONG_BINGET + struct.pack("<I", i)


def memo_put(i: int) -> bytes:
    return pickle.BINPUT + bytes([i]) if i < 256 else pickle.LONG_BINPUT + struct.pack("<I", i)


def pickled_text(s: str) -> bytes:
    b = s.encode()
    return pickle.BINUNICODE + struct.pack("<I", len(b)) + b


def plain_call(name: str, *args: bytes) -> bytes:
    return b"cbuiltins\n" + name.encode() + b"\n" + pickle.MARK + b"".join(args) + pickle.TUPLE


def one_element(body: bytes) -> bytes:
    """A pickled list holding the single value `body` leaves on the stack."""
    return pickle.PROTO + b"\x02" + pickle.EMPTY_LIST + body + pickle.APPEND + pickle.STOP


def doubling_lists(depth: int) -> bytes:
    """L0 = [1], Li = [L(i-1), L(i-1)] through the memo; leaves L(depth) on the stack."""
    out = [pickle.EMPTY_LIST, pickle.BININT1 + b"\x01", pickle.APPEND, memo_put(1), pickle.POP]
    for i in range(1, depth + 1):
        out += [pickle.EMPTY_LIST, pickle.MARK, memo_get(i), memo_get(i), pickle.APPENDS,
                memo_put(i + 1), pickle.POP]
    return b"".join(out) + memo_get(depth + 1)


def text_of_lists(depth: int, newobj: bool = False) -> bytes:
    # str(L(depth)) spells out every shared reference: twice the work each level.
    if newobj:
        return one_element(b"cbuiltins\nstr\n" + doubling_lists(depth) + pickle.TUPLE1
                           + pickle.NEWOBJ)
    return one_element(b"cbuiltins\nstr\n" + doubling_lists(depth) + pickle.TUPLE1
                       + pickle.REDUCE)


def growing_text(rounds: int) -> bytes:
    # str(bytes(s, "latin1")) doubles the backslashes of s each round.
    body = pickled_text("\\")
    for _ in range(rounds):
        body = plain_call("str", plain_call("bytes", body, pickled_text("latin1")) + pickle.REDUCE)
        body += pickle.REDUCE
    return one_element(body)


def reparsed_text(calls: int) -> bytes:
    # float() of one long memoised text, again and again.
    body = pickled_text(" " * 20000 + "1") + memo_put(1) + pickle.POP
    for _ in range(calls):
        body += plain_call("float", memo_get(1)) + pickle.REDUCE + pickle.POP
    return one_element(body + pickle.NONE)


def shared_long_text(refs: int) -> bytes:
    # One long text listed many times: numpy makes every element as wide.
    out = [pickle.PROTO + b"\x02", pickle.EMPTY_LIST, pickle.MARK, pickled_text("x" * 30000),
           memo_put(1)]
    out += [memo_get(1)] * (refs - 1)
    return b"".join(out + [pickle.APPENDS, pickle.STOP])


def colliding_keys(n: int) -> bytes:
    # Integer keys that all hash alike: each insertion probes every earlier key.
    keys = b"".join(pickle.LONG1 + bytes([12]) + (k * (2**61 - 1)).to_bytes(12, "little")
                    + pickle.NONE for k in range(1, n))
    return one_element(pickle.EMPTY_DICT + pickle.MARK + keys + pickle.SETITEMS)


@pytest.mark.parametrize("payload, shape", [
    (b"\x80\x02r\xff\xff\xff\x7f", [1]),       # a memo slot far beyond the payload
    (shared_lists_bomb(), [10] * 8),            # 10**8 elements from a few hundred bytes
    (pickle.dumps([[1, 2], [3, 4]]), [2, 2]),   # nested, not flat
    (pickle.dumps([1, 2, 3]), [2]),             # count differs from the shape
    (pickle.dumps([int, 1]), [2]),              # a type object as a value
    (pickle.dumps((1, 2)), [2]),                # not a list
])
def test_custom_payload_refused(payload, shape):
    from tarvo_core.networking.deserializer import Deserializer
    with pytest.raises(Exception, match="Could not deserialize array") as err:
        Deserializer.deserialize(custom_array(payload, shape))
    assert type(err.value.__context__).__name__ == "UnpicklingError"


WORK_BOMBS = {
    "str of doubling lists, depth 25": (text_of_lists(25), [1], "plain scalars"),
    "str of doubling lists through NEWOBJ": (text_of_lists(25, newobj=True), [1],
                                             "more than a list"),
    "text doubled by str and bytes": (growing_text(40), [1], "more work"),
    "one long text parsed again and again": (reparsed_text(300), [1], "more work"),
    "one long text listed many times": (shared_long_text(2000), [2000], "more memory"),
    "dictionary keys that collide": (colliding_keys(3000), [1], "more than a list"),
}


@pytest.mark.parametrize("via", ["message", "wire", "step reply"])
@pytest.mark.parametrize("payload, shape, why", WORK_BOMBS.values(), ids=WORK_BOMBS.keys())
def test_custom_payload_work_refused_before_it_is_done(payload, shape, why, via):
    from tarvo_core.networking import deserializer
    from tarvo_core.proto.quorvanel.v1 import main_pb2 as p
    dt = custom_array(payload, shape)
    with pytest.raises(Exception, match="Could not deserialize array") as err:
        if via == "message":
            deserializer.Deserializer.deserialize(dt)
        elif via == "wire":
            deserializer._from_wire(dt.SerializeToString())
        else:
            reply = p.StepResponse(sensors=dt).SerializeToString()
            deserializer._message_from_wire(p.StepResponse, reply)
    assert type(err.value.__context__).__name__ == "UnpicklingError"
    assert why in str(err.value.__context__)


def long_int(digits: int) -> bytes:
    n = 10 ** (digits - 1)
    b = n.to_bytes(n.bit_length() // 8 + 1, "little", signed=True)
    return pickle.LONG4 + struct.pack("<i", len(b)) + b


# Decimal conversions of integers cost time quadratic in their digits; a process may lift the
# interpreter's limit on them (sys.set_int_max_str_digits(0)), the payload's stay bounded.
DIGIT_BOMBS = {
    "str of a long integer": (one_element(plain_call("str", long_int(5000)) + pickle.REDUCE),
                              "at most 4300 digits"),
    "int of a long text": (one_element(plain_call("int", pickled_text("9" * 5000))
                                       + pickle.REDUCE), "at most 4300 characters"),
    "protocol 0 long": (b"(L" + b"9" * 5000 + b"L\nl.", "at most 4300 digits"),
    "protocol 0 int": (b"(I" + b"9" * 5000 + b"\nl.", "at most 4300 digits"),
    "memo index read as text": (b"(I1\np" + b"0" * 5000 + b"1\ng1\nl.", "memo index"),
    "memo index fetched as text": (b"(I1\np1\ng" + b"0" * 5000 + b"1\nl.", "memo index"),
}


@pytest.fixture
def digit_limit_lifted():
    before = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    yield
    sys.set_int_max_str_digits(before)


@pytest.mark.parametrize("via", ["message", "wire"])
@pytest.mark.parametrize("payload, why", DIGIT_BOMBS.values(), ids=DIGIT_BOMBS.keys())
def test_custom_payload_decimal_conversions_bounded(digit_limit_lifted, payload, why, via):
    from tarvo_core.networking import deserializer
    dt = custom_array(payload, [1])
    with pytest.raises(Exception, match="Could not deserialize array") as err:
        if via == "message":
            deserializer.Deserializer.deserialize(dt)
        else:
            deserializer._from_wire(dt.SerializeToString())
    assert type(err.value.__context__).__name__ == "UnpicklingError"
    assert why in str(err.value.__context__)


def test_custom_payload_integers_at_the_digit_limit(digit_limit_lifted):
    from tarvo_core.networking.deserializer import Deserializer
    values = [10 ** 4299, -(10 ** 4299), 2 ** 14284 - 1]
    for protocol in (0, 2):
        out = Deserializer.deserialize(custom_array(pickle.dumps(values, protocol=protocol), [3]))
        assert out.tolist() == values


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_custom_payload_of_every_pickle_protocol(protocol):
    from tarvo_core.networking.deserializer import Deserializer
    values = [1 + 2j, b"", b"x\xff", True, None, 2**70, "\u00e9x", 1.5]
    out = Deserializer.deserialize(custom_array(pickle.dumps(values, protocol=protocol), [8]))
    assert out.tolist() == values


@pytest.mark.parametrize("value", [
    np.array([["ab", "c"], ["", "def"]]),
    np.array([1 + 2j, None, "x", b"y", True, 2**70], dtype=object),
    np.zeros((0, 3), dtype="U2"),
])
def test_custom_payload_round_trip(value):
    from tarvo_core.networking.deserializer import Deserializer
    from tarvo_core.networking.serializer import Serializer
    out = Deserializer.deserialize(Serializer.serialize(value))
    assert out.shape == value.shape and out.tolist() == value.tolist()


# Archives -------------------------------------------------------------------------------------

def tar_of(members) -> bytes:
    """members: (name, bytes | None for a directory | (kind, link target))."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, content in members:
            info = tarfile.TarInfo(name)
            if content is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o777
                tar.addfile(info)
            elif isinstance(content, tuple):
                info.type, info.linkname = content
                tar.addfile(info)
            else:
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
    return buf.getvalue()


def extract(monkeypatch, archive: bytes, dest, strip=False):
    """download_and_extract_archive with the download replaced by the archive's bytes."""
    from tarvo_core.networking import wiretools

    async def fake_download(url, target, headers=None):
        with open(target, "wb") as f:
            f.write(archive)

    monkeypatch.setattr(wiretools, "download_file", fake_download)
    return asyncio.run(wiretools.download_and_extract_archive("http://s/a.tar.gz", str(dest),
                                                              strip_top_level=strip))


def path_max_attack(dest, detour: bool) -> bytes:
    """Directory names near PATH_MAX and a chain of links that the interpreter's realpath stops
    resolving, then a hard link and a file through it that land outside the destination. With
    `detour`, every link is named through a sibling and "..", as "z/../a" and "y/../escape"."""
    steps = "abcdefghijklmnop"
    max_path = os.pathconf(dest.parent, "PC_PATH_MAX")
    component = "d" * ((max_path - len(str(dest)) - 1) // (len(steps) + 1))
    members, path = [], ""
    for step in steps:
        members.append((os.path.join(path, component), None))
        link_name = os.path.join(path, "z", "..", step) if detour else os.path.join(path, step)
        members.append((link_name, (tarfile.SYMTYPE, component)))
        path = os.path.join(path, component)
    linkpath = os.path.join(*steps, "l" * 254)
    members.append((linkpath, (tarfile.SYMTYPE, os.path.join(*[".."] * len(steps)))))
    escape = os.path.join("y", "..", "escape") if detour else "escape"
    members.append((escape, (tarfile.SYMTYPE, os.path.join(linkpath, ".."))))
    members.append(("flaglink", (tarfile.LNKTYPE, os.path.join("escape", "flag"))))
    members.append(("flaglink", b"overwrite"))
    members.append(("escape/newfile", b"new"))
    return tar_of(members)


@pytest.mark.parametrize("detour", [False, True], ids=["plain link names", "link names with .."])
def test_path_max_link_chain_refused(monkeypatch, tmp_path, detour):
    outer = tmp_path / "outer"
    dest = outer / "dest"
    dest.mkdir(parents=True)
    (outer / "flag").write_text("original")
    with pytest.raises(tarfile.FilterError):
        extract(monkeypatch, path_max_attack(dest, detour), dest)
    assert (outer / "flag").read_text() == "original"
    assert sorted(p.name for p in outer.iterdir()) == ["dest", "flag"]
    assert list(dest.iterdir()) == []  # checked before anything is written


@pytest.mark.parametrize("members, error", [
    ([("d", (SYM, "sub")), ("d/f", b"1")], tarfile.OutsideDestinationError),
    ([("d", (SYM, "sub")), ("d/../f", b"1")], tarfile.OutsideDestinationError),
    ([("s", (SYM, "sub")), ("t", (SYM, "s/x"))], tarfile.LinkOutsideDestinationError),
    ([("a/t", (SYM, "../../x"))], tarfile.LinkOutsideDestinationError),
    ([("a/h", (tarfile.LNKTYPE, "a/../../x"))], tarfile.LinkOutsideDestinationError),
    # A link named through "..": recorded by where it lands, so "a/f" passes through it.
    ([("z/../a", (SYM, "sub")), ("a/f", b"1")], tarfile.OutsideDestinationError),
    ([("z/./../a", (SYM, "sub")), ("t", (SYM, "a/x"))], tarfile.LinkOutsideDestinationError),
    ([("z/../a", (SYM, "sub")), ("h", (tarfile.LNKTYPE, "a/x"))],
     tarfile.LinkOutsideDestinationError),
    # A link in place of the destination itself.
    ([("z/..", (SYM, "sub"))], tarfile.OutsideDestinationError),
    # A hard link to a link member is made as a copy of it when its target is missing on disk:
    # the copy is read from the hard link's own directory.
    ([("x", None), ("x/c", (SYM, "..")), ("s", (SYM, "c/..")), ("x/h", (tarfile.LNKTYPE, "s"))],
     tarfile.LinkOutsideDestinationError),
])
def test_paths_through_links_refused(monkeypatch, tmp_path, members, error):
    with pytest.raises(error):
        extract(monkeypatch, tar_of(members), tmp_path / "dest")


# With the top directory stripped, a hard link's stored target names a stored member: when the
# target is missing on disk, that member is copied in the hard link's place.
STRIPPED_COPY = [("top", None), ("top/x", None), ("top/x/c", (SYM, "..")),
                 ("top/s", (SYM, "c/../flag")), ("top/x/h", (tarfile.LNKTYPE, "top/s"))]


@pytest.mark.parametrize("members", [STRIPPED_COPY, STRIPPED_COPY + [("top/x/h", b"overwrite")]],
                         ids=["link left outside", "then written through"])
def test_hard_link_copies_checked_with_the_top_directory_stripped(monkeypatch, tmp_path,
                                                                  members):
    (tmp_path / "flag").write_text("original")
    dest = tmp_path / "dest"
    with pytest.raises(tarfile.LinkOutsideDestinationError):
        extract(monkeypatch, tar_of(members), dest, strip=True)
    assert (tmp_path / "flag").read_text() == "original" and list(dest.iterdir()) == []


def test_stripped_hard_links_inside_still_extract(monkeypatch, tmp_path):
    members = [("top", None), ("top/a", b"data"), ("top/d", None),
               ("top/d/h", (tarfile.LNKTYPE, "top/a"))]
    dest = tmp_path / "dest"
    extract(monkeypatch, tar_of(members), dest, strip=True)
    assert (dest / "a").read_bytes() == b"data" and (dest / "d" / "h").read_bytes() == b"data"


def test_link_chains_inside_still_extract(monkeypatch, tmp_path):
    members = [("lib", None), ("lib/libx.so.1.2", b"elf"),
               ("lib/libx.so.1", (tarfile.SYMTYPE, "libx.so.1.2")),
               ("lib/libx.so", (tarfile.SYMTYPE, "libx.so.1")),
               ("up", (tarfile.SYMTYPE, "lib/../lib/libx.so")),
               ("hard", (tarfile.LNKTYPE, "lib/libx.so.1.2"))]
    dest = tmp_path / "dest"
    extract(monkeypatch, tar_of(members), dest)
    assert (dest / "lib" / "libx.so").read_bytes() == b"elf" and (dest / "hard").read_bytes() == b"elf"


# ---- element-type texts from outside ------------------------------------------------------------

# Texts numpy would parse into huge element types (or spend seconds parsing), and types a
# Box cannot hold.
HOSTILE_DTYPES = ["(8000,8000)f8", "(12000,12000)f8", "S100000000", "U100000000", "V100000000",
                  "(" + "1," * 200000 + ")f8", "f8," * 50000, "[('a','f8')]", "O", "c16",
                  "M8[s]", "float64" + " " * 100]
BOX_DTYPES = ["float16", "float32", "float64", "int8", "int16", "int32", "int64", "uint8",
              "uint16", "uint32", "uint64", "bool", "<f8", "?"]


def box_message(dtype: str):
    from tarvo_core.proto.quorvanel.v1 import main_pb2 as p
    box = p.SpaceBox(shape=[1], dtype=dtype)
    box.low.values.append(0)
    box.high.values.append(1)
    return box


def box_readers():
    """Every reader of a box message from outside: (name, call on the SpaceBox)."""
    from tarvo_core.networking import deserializer
    from tarvo_core.networking.arenashapereader import DeserializerGymSpace
    from tarvo_core.proto.quorvanel.v1 import main_pb2 as p

    def value(box):
        return p.DataType(space=p.Space(box=box))
    return {
        "message": lambda box: deserializer.Deserializer.deserialize(value(box)),
        "wire": lambda box: deserializer._from_wire(value(box).SerializeToString()),
        "step request": lambda box: deserializer._message_from_wire(
            p.StepRequest, p.StepRequest(action=value(box)).SerializeToString()),
        "gym space reader": lambda box: DeserializerGymSpace.unwrap_space(p.Space(box=box)),
    }


def peak_of(call):
    """(error raised, peak traced bytes) of call()."""
    import tracemalloc
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="Unsupported dtype") as info:
            call()
        return info.value, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("reader", ["message", "wire", "step request", "gym space reader"])
@pytest.mark.parametrize("dtype", HOSTILE_DTYPES, ids=lambda t: t[:20])
def test_box_dtype_texts_refused_before_allocating(reader, dtype):
    box = box_message(dtype)
    _, peak = peak_of(lambda: box_readers()[reader](box))
    assert peak < 5 << 20


@pytest.mark.parametrize("dtype", BOX_DTYPES)
def test_box_dtypes_of_a_box_still_read(dtype):
    for name, read in box_readers().items():
        box = read(box_message(dtype))
        if name == "step request":
            box = box[0]
        assert box.dtype == np.dtype(dtype) and box.shape == (1,), name


@pytest.mark.parametrize("dtype", HOSTILE_DTYPES, ids=lambda t: t[:20])
def test_other_dtype_texts_from_outside(dtype):
    from tarvo_core.networking.deserializer import Deserializer
    from tarvo_core.proto.quorvanel.v1 import main_pb2 as p
    from tarvo_core.spaces import Box
    multi = p.DataType(space=p.Space(choicevector=p.SpaceMultiDiscrete(nvec=[2], dtype=dtype)))
    described = {"type": "Box", "low": [0], "high": [1], "shape": [1], "dtype": dtype}
    for call in (lambda: Deserializer.deserialize(multi), lambda: Box.from_json(described)):
        _, peak = peak_of(call)
        assert peak < 5 << 20
    assert Box.from_json({**described, "dtype": "int8"}).dtype == np.int8
    multi.space.choicevector.dtype = "int32"
    assert Deserializer.deserialize(multi).dtype == np.int32


@pytest.mark.parametrize("dtype", ["(8000,8000)f8", "(2,)f8", "[('a','f8')]", "O", "V8",
                                   "(" + "1," * 200000 + ")f8"], ids=lambda t: t[:20])
def test_stand_alone_array_dtype_texts_refused(dtype):
    from tarvo_core.networking.deserializer import Deserializer
    from tarvo_core.proto.quorvanel.v1 import main_pb2 as p
    msg = p.NumpyArray(dtype=dtype, shape=[1], values=bytes(16))
    _, peak = peak_of(lambda: Deserializer.deserialize(msg))
    assert peak < 5 << 20


@pytest.mark.parametrize("arr", [np.arange(3, dtype=np.float16), np.array([1 + 2j]),
                                 np.array([b"ab", b"c"]), np.array(["xy", "z"]),
                                 np.array([True, False]), np.arange(4, dtype=">i4")],
                         ids=str)
def test_stand_alone_arrays_of_fixed_size_types_round_trip(arr):
    from tarvo_core.networking.deserializer import Deserializer
    from tarvo_core.networking.serializer import Serializer
    back = Deserializer.deserialize(Serializer.serialize_ndarray(arr))
    assert back.dtype == arr.dtype and back.tolist() == arr.tolist()
