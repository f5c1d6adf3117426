"""The kit's plain functions: signatures, argument parsing and conversion, exact type checks
and the traceback entries of native bodies, through the fixture module _kit_functions."""
import asyncio
import inspect
import operator
import os
import pickle
import sys
import traceback
from collections import OrderedDict

import pytest

import _kit_functions as k
import _kit_classes as classes
import _kit_coroutines as coroutines
from testkit import assert_called_as_twin, call_outcome, python_twin, wrong_calls


SUBCLASS_NOTE = ("Note that this module is deliberately stricter than PEP-484 and rejects "
                 "subclasses of builtin types.")


def sig_py(a, b, /, c, d=4, *, e, f=6):
    return (a, b, c, d, e, f)


sig_py.__qualname__ = "sig"


def test_function_signature_and_pickle():
    assert str(inspect.signature(k.plain)) == "(a, b=2, *args, c=3, **kwargs)"
    assert k.plain(1, 5, 6, c=7, z=1) == (1, 5, (6,), 7, {"z": 1})
    assert k.plain.__module__ == "_kit_functions"
    assert pickle.loads(pickle.dumps(coroutines.checked)) is coroutines.checked


@pytest.mark.parametrize("args, kwargs", [
    ((1, 2, 3), {"e": 5}), ((1, 2), {"c": 3, "e": 5, "f": 0}),
    ((1, 2, 3, 4, 5), {}), ((1, 2, 3, 4, 5), {"e": 1}), ((1, 2, 3, 4, 5, 6), {"e": 1, "f": 2}),
    ((1,), {"b": 2, "c": 3, "e": 5}), ((), {"a": 1, "b": 2}), ((1, 2), {"a": 1, "zz": 3}),
    ((1, 2), {"zz": 3}), ((1, 2, 3), {"c": 3}),
    ((1, 2, 3), {}), ((1, 2), {}), ((), {}), ((1,), {"e": 1}),
])
def test_fast_arguments_as_python(args, kwargs):
    # sig(a, b, /, c, d=4, *, e, f=6): the kit parses the arguments itself.
    assert_called_as_twin(k.sig, sig_py, args, kwargs)
    assert str(inspect.signature(k.sig)) == str(inspect.signature(sig_py))


def defaults_py(a, b=2, *, c=3):
    return (a, b, c)


@pytest.mark.parametrize("args, kwargs", [
    ((1,), {}), ((1, 5), {}), ((), {}), ((1, 2, 3), {}), ((1,), {"c": 0}), ((), {"a": 1})])
def test_trailing_defaults_as_python(args, kwargs):
    assert_called_as_twin(k.defaults, defaults_py, args, kwargs)


@pytest.mark.parametrize("fn, arg, msg", [
    (k.exact_str, None, "Argument 's' has incorrect type (expected str, got NoneType)"),
    (k.exact_str, b"x", "Argument 's' has incorrect type (expected str, got bytes)"),
    (k.exact_dict, OrderedDict(),
     "Argument 'd' has incorrect type (expected dict, got collections.OrderedDict). " + SUBCLASS_NOTE),
    (k.as_int, "3", "Argument 'amount' has incorrect type (expected int, got str)"),
    (k.result_str, 1.5, "Expected str, got float"),
])
def test_type_check_messages(fn, arg, msg):
    with pytest.raises(TypeError) as e:
        fn(arg)
    assert str(e.value) == msg


def test_type_checks_pass_and_convert():
    assert k.exact_str("s") == "s"
    assert k.as_int(2.9) == 2 and k.as_int(True) == 1 and type(k.as_int(True)) is int
    assert k.result_str(None) is None


def test_interned_names_are_the_interpreters():
    a, b, real = k.interned_names(3)
    assert a is b is sys.intern("spaces")
    assert real == 3


# ---- C++ parameters: what the conversion raises reaches the caller ---------------------------

class Raising:
    """A number whose conversions raise `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __index__(self):
        raise self.exc

    def __bool__(self):
        raise self.exc


class Indexed:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def _c_int(bits, ctype):
    def twin(x):
        i = operator.index(x)
        if not -2 ** (bits - 1) <= i < 2 ** (bits - 1):
            raise OverflowError(f"Python int too large to convert to C {ctype}")
        return i
    return twin


def _c_unsigned(x):
    i = operator.index(x)
    if i < 0:
        raise OverflowError("can't convert negative value to unsigned long")
    if i >= 2 ** 64:
        raise OverflowError("Python int too large to convert to C unsigned long")
    return i


def _text(x):
    x.encode("utf-8")
    return x


# (kit function, Python twin doing the same conversion): the twins show what the interpreter raises.
CONVERTERS = {
    "double": (k.as_double, float),
    "long": (k.as_long, _c_int(64, "long")),
    "int32": (k.as_int32, _c_int(32, "int")),
    "unsigned": (k.as_unsigned, _c_unsigned),
    "bool": (k.as_bool, bool),
    "text": (k.as_text, _text),
    "optional": (k.as_opt_double, lambda x: None if x is None else float(x)),
}


RAISED = [ValueError("own"), KeyboardInterrupt(), ZeroDivisionError("z")]


def _converted(fn, arg):
    try:
        return ("ok", fn(arg))
    except BaseException as e:  # noqa: BLE001 - KeyboardInterrupt is one of the outcomes
        return (type(e), str(e), e)


@pytest.mark.parametrize("kind, arg", [
    *[(kind, Raising(e)) for kind in ("double", "long", "bool", "optional") for e in RAISED],
    ("double", 2 ** 2000), ("double", 3), ("double", Indexed(7)), ("optional", None),
    ("long", 2 ** 70), ("long", -2 ** 70), ("long", 2 ** 63 - 1), ("long", Indexed(2 ** 64)),
    ("long", True), ("int32", 2 ** 31), ("int32", -2 ** 31), ("unsigned", -1),
    ("unsigned", 2 ** 64), ("unsigned", 2 ** 64 - 1), ("bool", None), ("bool", 2), ("bool", 0.0),
    ("text", "\ud800"), ("text", "caf\u00e9"),
])
def test_conversion_errors_reach_the_caller_as_raised(kind, arg):
    fn, twin = CONVERTERS[kind]
    got, want = _converted(fn, arg), _converted(twin, arg)
    if want[0] == "ok":
        assert got == want and type(got[1]) is type(want[1])
    else:
        assert got[:2] == want[:2]
        if isinstance(arg, Raising):
            assert got[2] is arg.exc  # the argument's own error, unchanged


@pytest.mark.parametrize("fn, arg, expected", [
    (k.as_double, "1.5", "float"), (k.as_double, None, "float"), (k.as_long, 2.0, "int"),
    (k.as_long, "1", "int"), (k.as_bool, [], "bool"), (k.as_text, b"x", "str"),
    (k.as_opt_double, "x", "float"),
])
def test_arguments_of_another_type_are_refused(fn, arg, expected):
    with pytest.raises(TypeError) as e:
        fn(arg)
    assert str(e.value) == (f"Argument 'x' has incorrect type (expected {expected}, "
                            f"got {type(arg).__name__})")


def plain_py(a, b=2, *args, c=3, **kwargs):
    return (a, b, args, c, kwargs)


plain_py.__qualname__ = "plain"


@pytest.mark.parametrize("fn, twin, args, kwargs", [
    # too many positional arguments and a keyword error: the keyword's error comes first
    (k.sig, sig_py, (1, 2, 3, 4, 5), {"c": 1}), (k.sig, sig_py, (1, 2, 3, 4, 5), {"zz": 1}),
    (k.sig, sig_py, (1, 2, 3, 4, 5), {"b": 1, "a": 2}),
    (k.sig, sig_py, (1, 2, 3, 4, 5, 6), {"e": 1, "d": 2}),
    (k.defaults, defaults_py, (1, 2, 3), {"a": 1}), (k.defaults, defaults_py, (1, 2, 3), {"z": 1}),
    # positional-only names in parameter order
    (k.sig, sig_py, (1, 2), {"b": 1, "a": 2, "e": 3}), (k.sig, sig_py, (), {"b": 1, "a": 2}),
    (k.plain, plain_py, (1, 2, 3), {"a": 1}), (k.plain, plain_py, (), {"b": 1, "c": 2}),
])
def test_call_errors_in_pythons_order(fn, twin, args, kwargs):
    assert_called_as_twin(fn, twin, args, kwargs)


@pytest.mark.parametrize("fn", [k.sig, k.defaults, k.plain, k.exact_str, coroutines.checked])
def test_wrong_calls_raise_what_a_twin_of_the_signature_raises(fn):
    # The harness the package-wide check (tests/test_registry.py) uses, on the kit's own cases.
    twin = python_twin(fn)
    shape = lambda f: [(p.name, p.kind, p.default is p.empty)
                       for p in inspect.signature(f).parameters.values()]
    assert shape(twin) == shape(fn) and twin.__qualname__ == fn.__qualname__
    for args, kwargs in wrong_calls(inspect.signature(fn)):
        want = call_outcome(twin, args, kwargs)
        if want[0] is TypeError:
            assert call_outcome(fn, args, kwargs) == want, (args, kwargs)


def test_defaults_cannot_be_replaced():
    for attr, value in [("__defaults__", (9,)), ("__kwdefaults__", {"c": 9})]:
        before = getattr(k.defaults, attr)
        with pytest.raises(AttributeError, match=f"{attr} of native function 'defaults' cannot"):
            setattr(k.defaults, attr, value)
        with pytest.raises(AttributeError):
            delattr(k.defaults, attr)
        assert getattr(k.defaults, attr) == before
    k.defaults.__kwdefaults__["c"] = 9  # a copy
    assert k.defaults.__kwdefaults__ == {"c": 3} and k.defaults(1) == (1, 2, 3)
    assert k.defaults.__defaults__ == (2,) and k.sig.__kwdefaults__ == {"f": 6}
    assert str(inspect.signature(k.defaults)) == "(a, b=2, *, c=3)"


# ---- tracebacks name the native function ---------------------------------------------------

# The fixture sources whose bodies the cases below raise from, as tracebacks name them.
FIXTURE_SOURCES = [f"tests/fixtures/_kit_{subject}.cpp"
                   for subject in ("functions", "coroutines", "classes")]


def _place_of(text):
    """The fixture source and line holding `text` (the line before, for the second line of a
    call that starts there)."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    places = []
    for source in FIXTURE_SOURCES:
        with open(os.path.join(root, source)) as f:
            places += [(source, i) for i, line in enumerate(f, 1) if text in line]
    assert len(places) == 1, text
    source, line = places[0]
    return source, line - (1 if text.startswith("m, ") else 0)


def _entries(exc):
    return [(fs.filename, fs.lineno, fs.name) for fs in traceback.extract_tb(exc.__traceback__)]


def _native(exc):
    return [e for e in _entries(exc) if e[0].endswith(".cpp")]


async def _key_error():
    raise KeyError("deep")


def _fail_in_method():
    class T(classes.Teacher):
        async def reward(self, obs):
            raise KeyError("deep")
    return asyncio.run(T(1).scaled(1))


@pytest.mark.parametrize("call, name, at", [
    (lambda: k.fail_sync({}), "fail_sync", 'kit::def(m, "fail_sync"'),
    (lambda: k.call_sync(lambda: {}["x"]), "call_sync", 'kit::def(m, "call_sync"'),
    (lambda: asyncio.run(coroutines.raise_cpp()), "raise_cpp", 'kit::def(m, "raise_cpp"'),
    (lambda: asyncio.run(coroutines.call_now(lambda: {}["x"])), "call_now",
     'kit::def(m, "call_now"'),
    (lambda: asyncio.run(coroutines.checked([])), "checked", 'm, "checked",'),  # the line before
    # an error an await raised: the place of that await
    (lambda: asyncio.run(coroutines.await_and_catch(_key_error())), "await_and_catch",
     "py::object r = co_await kit::await(awaitable);"),
    (_fail_in_method, "Teacher.scaled", "py::object r = co_await kit::await(self.attr(\"reward\")"),
])
def test_an_error_leaving_a_native_body_names_it_in_the_traceback(call, name, at):
    with pytest.raises((KeyError, TypeError)) as e:
        call()
    source, line = _place_of(at)
    assert _native(e.value) == [(source, line, name)]
    text = "".join(traceback.format_exception(e.value))
    assert f'File "{source}", line {line}, in {name}' in text


def test_traceback_entries_sit_between_caller_and_callee():
    def inner():
        raise KeyError("x")

    with pytest.raises(KeyError) as e:
        k.call_sync(inner)
    names = [n for _, _, n in _entries(e.value)]
    assert names[-2:] == ["call_sync", "inner"]


def test_argument_errors_get_no_entry_and_successes_none():
    with pytest.raises(TypeError) as e:
        k.sig(1)
    assert _native(e.value) == []
    assert k.call_sync(lambda: 5) == 5
