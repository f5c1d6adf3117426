"""The target base keeps its status and the time the status was last set."""
import time

from tarvo_core.networking.status_enum import SimStatus
from tarvo_core.networking.strategy import SimStrategy


def test_status_members():
    assert [m.name for m in SimStatus] == [
        "SIM_REQUESTED", "SIM_AWAIT_SCALE_OUT", "SIM_SCHEDULED", "SIM_CREATING",
        "SIM_INITIALIZING", "SIM_STARTED", "SIM_CLIENT_CONNECTED", "SIM_CLIENT_DISCONNECTED",
        "SIM_STOPPING", "SIM_STOPPED"]
    assert SimStatus.SIM_STARTED == SimStatus["SIM_STARTED"]


def test_set_status_records_time():
    before = time.time()
    s = SimStrategy()
    assert s.get_status() == SimStatus.SIM_REQUESTED
    assert before <= s._status_ts == s.get_status_ts() <= time.time()
    s._status_ts = 0.0
    s.set_status(SimStatus.SIM_CLIENT_DISCONNECTED)
    assert s.get_status() is SimStatus.SIM_CLIENT_DISCONNECTED
    assert s.get_status_ts() >= before


def test_constructor_is_cooperative():
    class Other:
        def __init__(self, flag=True):
            self.other_ran = flag

    class Target(SimStrategy, Other):
        def __init__(self):
            self.config = "mine"
            super().__init__()

    t = Target()
    assert t.other_ran is True and t.config == "mine"
    assert t.get_status() is SimStatus.SIM_REQUESTED
