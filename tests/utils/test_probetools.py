import pytest

from tarvo_core.agent.sensors.sensor import Sensor
from tarvo_core.utils.probetools import get_mapped_sensors, get_unmapped_sensors

SPEED = "lambda s: s['speed']"


def test_filters():
    mapped, unmapped = Sensor("a", sensor_mapping=SPEED), Sensor("b")
    sensors = [unmapped, mapped, Sensor("c", sensor_mapping="lambda s: 1"), Sensor("d")]
    assert get_mapped_sensors([]) == [] == get_unmapped_sensors(sensors=[])
    assert get_mapped_sensors(sensors) == [sensors[1], sensors[2]]
    assert get_unmapped_sensors(s for s in sensors) == [sensors[0], sensors[3]]
    with pytest.raises(AttributeError):
        get_mapped_sensors([object()])
    with pytest.raises(TypeError):
        get_unmapped_sensors(5)
