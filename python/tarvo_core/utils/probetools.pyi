from typing import Iterable, List

from tarvo_core.agent.sensors.sensor import Sensor

def get_mapped_sensors(sensors: Iterable[Sensor]) -> List[Sensor]:
    """The sensors that have a mapping, in input order."""
def get_unmapped_sensors(sensors: Iterable[Sensor]) -> List[Sensor]:
    """The sensors without a mapping, in input order."""
