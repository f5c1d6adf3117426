"""Resource status values of simulator and component targets."""
from enum import Enum


class SimStatus(Enum):
    """The status of a resource (a simulator or a component) in its manager's pool; each
    member's value is its name.

    In the order of a resource's life: SIM_REQUESTED (made, not started), the stages a Kubernetes
    pod passes (SIM_AWAIT_SCALE_OUT, SIM_SCHEDULED, SIM_CREATING), SIM_INITIALIZING (started,
    awaited until it answers), SIM_STARTED (ready), SIM_CLIENT_CONNECTED and
    SIM_CLIENT_DISCONNECTED (a client attached, or let go: the manager's watchdog stops resources
    left disconnected), SIM_STOPPING and SIM_STOPPED.
    """
    SIM_REQUESTED = "SIM_REQUESTED"
    SIM_AWAIT_SCALE_OUT = "SIM_AWAIT_SCALE_OUT"
    SIM_SCHEDULED = "SIM_SCHEDULED"
    SIM_CREATING = "SIM_CREATING"
    SIM_INITIALIZING = "SIM_INITIALIZING"
    SIM_STARTED = "SIM_STARTED"
    SIM_CLIENT_CONNECTED = "SIM_CLIENT_CONNECTED"
    SIM_CLIENT_DISCONNECTED = "SIM_CLIENT_DISCONNECTED"
    SIM_STOPPING = "SIM_STOPPING"
    SIM_STOPPED = "SIM_STOPPED"
