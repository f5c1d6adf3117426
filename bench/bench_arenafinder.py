"""Connection record of a TrainingEnvironment resource with a nested status, against the
straightforward Python extraction."""
from benchutil import Call
from tarvo_core.networking import arenafinder as af

SUFFIX = af.CLUSTER_DNS_SUFFIX
ENDPOINT_KEYS = ("dns", "serviceDns", "service", "service_name", "host", "address", "url", "ip")


def _as_dns(name, namespace):
    return f"{name}.{namespace}.{SUFFIX}" if name else None


def _first(obj, namespace):
    """The first endpoint text in a status entry (the helpers live at module level: nothing is
    rebuilt per call)."""
    if isinstance(obj, str):
        return obj
    if isinstance(obj, list):
        for v in obj:
            r = _first(v, namespace)
            if isinstance(r, str) and r:
                return r
        return None
    if isinstance(obj, dict):
        for k in ENDPOINT_KEYS:
            v = obj.get(k)
            if v:
                if not isinstance(v, str):
                    raise TypeError(k)
                return (_as_dns(v, namespace) or v) if k in ("service", "service_name") else v
        for v in obj.values():
            r = _first(v, namespace)
            if isinstance(r, str) and r:
                return r
    return None


_COMPONENTS = (("simulator", "sim", "-simulator", "simulator"),
               ("perceptor", None, "-perceptor", "perceptor"),
               ("skill", "teacher", "-skill", "skill"),
               ("controller", None, "-controller", "controller"))
_KEYS = ("sim", "remote_perceptor", "remote_teacher", "remote_controller")


def py_extract(resource, namespace):
    status = resource.get("status") or {}
    spec = resource.get("spec") or {}
    name = (resource.get("metadata") or {}).get("name") or ""
    out = {}
    for key, (field, fallback, sfx, comp) in zip(_KEYS, _COMPONENTS):
        v = _first(status.get(field), namespace)
        if not v and fallback:
            v = _first(status.get(fallback), namespace)
        if not v and name:
            v = _as_dns(name + sfx, namespace)
        if not v:
            v = _first(((spec.get(comp) or {}).get("template") or {}).get("metadata"), namespace)
        out[key] = v
    return out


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
