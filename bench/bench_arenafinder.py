"""Connection record of a TrainingEnvironment resource with a nested status, against the
straightforward Python extraction."""
from benchutil import Call
from tarvo_core.networking import arenafinder as af

SUFFIX = af.CLUSTER_DNS_SUFFIX
ENDPOINT_KEYS = ("dns", "serviceDns", "service", "service_name", "host", "address", "url", "ip")


def py_extract(resource, namespace):
    def as_dns(name):
        return f"{name}.{namespace}.{SUFFIX}" if name else None

    def first(obj):
        if isinstance(obj, str):
            return obj
        if isinstance(obj, list):
            for v in obj:
                r = first(v)
                if isinstance(r, str) and r:
                    return r
            return None
        if isinstance(obj, dict):
            for k in ENDPOINT_KEYS:
                v = obj.get(k)
                if v:
                    if not isinstance(v, str):
                        raise TypeError(k)
                    return (as_dns(v) or v) if k in ("service", "service_name") else v
            for v in obj.values():
                r = first(v)
                if isinstance(r, str) and r:
                    return r
        return None

    status = resource.get("status") or {}
    spec = resource.get("spec") or {}
    name = (resource.get("metadata") or {}).get("name") or ""
    sim = first(status.get("simulator")) or first(status.get("sim"))
    per = first(status.get("perceptor"))
    tea = first(status.get("skill")) or first(status.get("teacher"))
    con = first(status.get("controller"))
    out = []
    for v, sfx, comp in ((sim, "-simulator", "simulator"), (per, "-perceptor", "perceptor"),
                         (tea, "-skill", "skill"), (con, "-controller", "controller")):
        if not v and name:
            v = as_dns(name + sfx)
        if not v:
            v = first(((spec.get(comp) or {}).get("template") or {}).get("metadata"))
        out.append(v)
    return dict(zip(("sim", "remote_perceptor", "remote_teacher", "remote_controller"), out))


def component(i):
    return {"replicas": [{"phase": "Running", "ready": True, "ports": [{"port": 9000 + i}]},
                         {"endpoints": [{"meta": {"zone": 0}}, {"address": f"10.0.0.{i}"}]}]}


RESOURCE = {
    "metadata": {"name": "env1", "labels": {"a": "b"}},
    "status": {"simulator": component(1), "perceptor": {"service": "perc"},
               "skill": [{"port": 1}, component(2)], "controller": component(3)},
}

assert af.extract_connection_urls(RESOURCE, "ns") == py_extract(RESOURCE, "ns")

CASES = [
    ("arenafinder: extract_connection_urls(nested status)",
     Call(af.extract_connection_urls, RESOURCE, "ns"), Call(py_extract, RESOURCE, "ns")),
]
