"""The pod target's per-poll paths against Python written from the same rules: the status
derived from a four-condition V1Pod of the kubernetes client (a Ready pod, forwarding off),
and get_address answered from the cached address of a started target.

Reference: a SimStrategy subclass with one pass over the conditions, the kept statuses in a set,
the debug record formatted only when debug is on. Both sides' status and address after the same
pod are checked equal before timing."""
import logging

from kubernetes import client

from benchutil import Call, same

from tarvo_core.config.runbook import TrainerConfig, TrainerTargetConfig
from tarvo_core.config.trainer_target_kubernetes_job import TrainerTargetKubernetesJobConfig
from tarvo_core.networking.status_enum import SimStatus
from tarvo_core.networking.strategy import SimStrategy
from tarvo_core.networking.targets import BaseKuberenetesTarget, podsink

podsink.logger.setLevel(logging.INFO)
CONFIG = TrainerConfig(target=TrainerTargetConfig(
    kubernetes_job=TrainerTargetKubernetesJobConfig(image="sim:1", port_forward=False)))
POD = client.V1Pod(status=client.V1PodStatus(pod_ip="10.1.2.3", conditions=[
    client.V1PodCondition(type=t, status="True")
    for t in ("Initialized", "Ready", "ContainersReady", "PodScheduled")]))

KEPT = {SimStatus.SIM_CLIENT_CONNECTED, SimStatus.SIM_CLIENT_DISCONNECTED,
        SimStatus.SIM_STOPPING, SimStatus.SIM_STOPPED}


class Reference(SimStrategy):
    """The same two operations in Python."""

    def __init__(self):
        super().__init__()
        self.id, self.config, self.port = "sim-0123456789", CONFIG, 1337
        self.kube_pod_address = "10.1.2.3:1337"

    def _port_forward_start(self):
        if not self.config.target.kubernetes_job.port_forward:
            if podsink.logger.isEnabledFor(logging.DEBUG):
                podsink.logger.debug("[%s] Port forwarding disabled, not forwarding", self.id)
            return

    def _process_pod_status(self, pod):
        scheduled = initialized = ready = False
        for condition in pod.status.conditions:
            if condition.status != "True":
                continue
            if condition.type == "PodScheduled":
                scheduled = True
            elif condition.type == "Initialized":
                initialized = True
            elif condition.type == "Ready":
                ready = True
        if self._status in KEPT:
            return
        status = SimStatus.SIM_SCHEDULED if scheduled else SimStatus.SIM_AWAIT_SCALE_OUT
        if initialized:
            status = SimStatus.SIM_CREATING
        if ready:
            status = SimStatus.SIM_STARTED
        self._status = status
        if ready:
            self._port_forward_start()

    def get_address(self):
        if self.kube_pod_address is not None and (
                self._status == SimStatus.SIM_STARTED or self._status in KEPT):
            return self.kube_pod_address
        raise AssertionError("the benchmark reads only the cached address")


def native():
    t = BaseKuberenetesTarget.__new__(BaseKuberenetesTarget)
    SimStrategy.__init__(t)
    t.id, t.config, t.port = "sim-0123456789", CONFIG, 1337
    t.kube_pod_address = "10.1.2.3:1337"
    return t


ours, ref = native(), Reference()
for t in (ours, ref):
    t._process_pod_status(POD)
assert same((ours.get_status(), ours.get_address()), (ref.get_status(), ref.get_address()))
assert ref.get_status() == SimStatus.SIM_STARTED

CASES = [
    ("podsink: _process_pod_status, four-condition Ready V1Pod",
     Call(ours._process_pod_status, POD), Call(ref._process_pod_status, POD)),
    ("podsink: get_address, cached while started", Call(ours.get_address),
     Call(ref.get_address)),
]
