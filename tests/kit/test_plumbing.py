import pytest

import _kit_plumbing as plumbing


class Closing:
    def __init__(self, error):
        self.error = error
        self.closed = 0

    def close(self):
        self.closed += 1
        if self.error is not None:
            raise self.error


@pytest.mark.parametrize("error", [None, ValueError("x"), OSError(9, "bad fd")])
@pytest.mark.parametrize("ordinary", [False, True])
def test_close_quietly_swallows_ordinary_errors_either_way(error, ordinary):
    obj = Closing(error)
    plumbing.close_quietly(obj, ordinary)
    assert obj.closed == 1


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()])
def test_close_quietly_lets_base_exceptions_through_only_when_asked(error):
    plumbing.close_quietly(Closing(error), False)
    with pytest.raises(type(error)):
        plumbing.close_quietly(Closing(error), True)


def test_close_quietly_without_close_method():
    # A missing close is an ordinary error (AttributeError), swallowed in both modes.
    plumbing.close_quietly(object(), True)
    plumbing.close_quietly(object(), False)
