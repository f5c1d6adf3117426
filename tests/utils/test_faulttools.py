"""Exception details for RPC error replies."""
import pytest

from tarvo_core.utils.faulttools import get_exception_details
from testkit import NotText, Unprintable


class CustomError(Exception):
    pass


@pytest.mark.parametrize("exc, name, message, last", [
    (ValueError("bad"), "ValueError", "bad", "ValueError: bad\n"),
    (KeyError(), "KeyError", "", "KeyError\n"),
    (CustomError("x"), "CustomError", "x", "test_faulttools.CustomError: x\n"),
    # str() fails: the message is the one the traceback shows
    (Unprintable(), "Unprintable", "<exception str() failed>",
     "testkit.Unprintable: <exception str() failed>\n"),
    (NotText(), "NotText", "<exception str() failed>",
     "testkit.NotText: <exception str() failed>\n"),
])
def test_details_of_a_caught_exception(exc, name, message, last):
    try:
        raise exc
    except Exception as e:  # noqa: BLE001
        details = get_exception_details(e)
    assert details[:2] == (name, message)
    assert details[2].startswith("Traceback (most recent call last):\n")
    assert details[2].endswith(last)
    assert all(type(x) is str for x in details)


def test_an_interrupt_from_str_travels_on():
    class Interrupting(Exception):
        def __str__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        get_exception_details(Interrupting())


def test_chained_trace_and_exception_passed_outside_its_handler():
    try:
        try:
            raise OSError("first")
        except OSError:
            raise RuntimeError("second")
    except RuntimeError as e:
        caught = e
    try:
        raise KeyError("handled now")
    except KeyError:
        name, message, trace = get_exception_details(caught)
    # Everything comes from the exception passed in, not the one being handled.
    assert (name, message) == ("RuntimeError", "second")
    assert trace.index("OSError: first") < trace.index("RuntimeError: second")
    assert "handled now" not in trace
    assert get_exception_details(ValueError("raw")) == ("ValueError", "raw", "ValueError: raw\n")


@pytest.mark.parametrize("value, got", [(None, "NoneType"), (KeyboardInterrupt(), "KeyboardInterrupt"),
                                        ("text", "str")])
def test_non_exceptions_are_refused(value, got):
    with pytest.raises(TypeError) as info:
        get_exception_details(value)
    assert str(info.value) == f"Argument 'e' has incorrect type (expected Exception, got {got})"


def test_an_exception_whose_class_cannot_be_read():
    # isinstance(e, Exception) reads e.__class__ of an object of another type; its error is
    # raised as the isinstance check raises it, not replaced by the type error.
    class Boom(Exception):
        pass

    class Disguised:
        @property
        def __class__(self):
            raise Boom("class")

    with pytest.raises(Boom, match="class"):
        isinstance(Disguised(), Exception)
    with pytest.raises(Boom, match="class"):
        get_exception_details(Disguised())
