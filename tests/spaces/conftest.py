import pytest


@pytest.fixture
def sensor_cls():
    """The package's sensor class, which the kinds create in generate_sensors."""
    from tarvo_core.agent.sensors.sensor import Sensor

    return Sensor
