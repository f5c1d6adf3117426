"""Warning rules and log filters for library noise."""
import logging
import warnings

import pytest

from tarvo_core.utils import cautiontools

LOGGERS = ["ray.rllib.utils.deprecation", "ray.rllib.algorithms.algorithm_config",
           "ray.tune.utils.util", "ray._private.worker", "ray.tune.trainable.trainable"]


@pytest.fixture
def applied():
    """apply() with the process-wide state restored afterwards."""
    saved_rules = list(warnings.filters)
    saved = {n: list(logging.getLogger(n).filters) for n in LOGGERS}
    cautiontools.apply()
    yield
    warnings.filters[:] = saved_rules
    warnings._filters_mutated()
    for n, filters in saved.items():
        logging.getLogger(n).filters[:] = filters


def passes(logger_name, msg, *args):
    record = logging.LogRecord(logger_name, logging.WARNING, __file__, 1, msg, args, None)
    return bool(logging.getLogger(logger_name).filter(record))


def test_fragment_table():
    table = cautiontools.filter_warnings
    assert list(table) == LOGGERS
    assert [len(v) for v in table.values()] == [14, 2, 2, 1, 1]
    assert table["ray.rllib.utils.deprecation"][0] == "`DirectStepOptimizer` has been deprecated"


@pytest.mark.parametrize("logger_name, msg, args, kept", [
    ("ray.tune.utils.util", "x Install psutil to monitor system performance. y", (), False),
    ("ray.tune.utils.util", "Install %s to monitor system performance.", ("psutil",), False),
    ("other", "Install psutil to monitor system performance.", (), True),
    ("ray.tune.utils.util.child", "Install psutil to monitor system performance.", (), True),
    ("ray.rllib.utils.deprecation", "`KLCoeffMixin` has been deprecated", (), True),
    ("ray.rllib.utils.deprecation", "`DirectStepOptimizer` has been deprecated", (), False),
    ("ray.rllib.utils.deprecation", "`DirectStepOptimizer` has been deprecated.", (), False),
    ("ray.rllib.utils.deprecation", "`directstepoptimizer` has been deprecated", (), True),
    ("ray._private.worker", "Started a local Ray instance. View the dashboard", (), False),
])
def test_log_filters(applied, logger_name, msg, args, kept):
    assert passes(logger_name, msg, *args) is kept


def test_warning_rules(applied):
    with warnings.catch_warnings(record=True) as caught:
        warnings.warn_explicit("old", DeprecationWarning, "f.py", 1, module="anything")
        warnings.warn_explicit("shown", UserWarning, "f.py", 1, module="numpy.core")
        warnings.warn_explicit("hidden", RuntimeWarning, "f.py", 1, module="numpy.core")
        warnings.warn_explicit("hidden", UserWarning, "f.py", 1, module="ray.tune.utils.util")
        warnings.warn_explicit("hidden", UserWarning, "f.py", 1, module="gymnasium.spaces")
    assert [str(w.message) for w in caught] == ["shown"]


def _filters(name):
    return [f for f in logging.getLogger(name).filters if type(f).__name__ == "DeprecationFilter"]


def test_repeated_apply_adds_filters_but_not_rules(applied):
    # Other modules may have applied the filters at import already: count from here.
    rules = list(warnings.filters)
    before = {name: _filters(name) for name in LOGGERS}
    cautiontools.apply()
    assert warnings.filters == rules
    for name in LOGGERS:
        mine = _filters(name)
        assert len(mine) == len(before[name]) + 1
        assert type(mine[-1]) is not type(mine[-2])
        assert isinstance(mine[-1], logging.Filter)
