"""telemetry stand-in: opt-out, replaceable sink, never raises."""
import pytest

from tarvo_core.settings import settings
from tarvo_core.singletons import telemetry as tm


@pytest.mark.parametrize("opt_out,expected", [(False, [("e", {"k": 1})]), (True, [])])
def test_track_honours_opt_out(monkeypatch, opt_out, expected):
    sent = []
    monkeypatch.setattr(settings, "TARVO_TELEMETRY_OPT_OUT", opt_out)
    monkeypatch.setattr(tm.telemetry, "sink", lambda e, d: sent.append((e, d)))
    assert tm.track("e", {"k": 1}) is None
    assert sent == expected


def test_failing_sink_never_raises(monkeypatch):
    monkeypatch.setattr(settings, "TARVO_TELEMETRY_OPT_OUT", False)
    monkeypatch.setattr(tm.telemetry, "sink", lambda e, d: 1 / 0)
    assert tm.telemetry.track("e", {}) is None
