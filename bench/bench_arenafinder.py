"""Connection record of a TrainingEnvironment resource with a nested status, against the
straightforward Python extraction."""
from benchutil import Call
from tarvo_core.networking import arenafinder as af

SUFFIX = af.CLUSTER_DNS_SUFFIX
ENDPOINT_KEYS = ("dns", "serviceDns", "service", "service_name", "host", "address", "url", "ip")
_ENDPOINT_SET = frozenset(ENDPOINT_KEYS)
_SERVICE_KEYS = frozenset(("service", "service_name"))


def _kind(obj):
    """str, list or dict for the texts, sequences and mappings other than exact ones that the
    walk reads (subclasses and tuples, as ours takes them), None for anything else."""
    if isinstance(obj, str):
        return str
    if isinstance(obj, (list, tuple)):
        return list
    if isinstance(obj, dict):
        return dict
    return None


def _first(obj, namespace):
    """The first endpoint text in a status entry (the helpers live at module level: nothing is
    rebuilt per call). Exact types are tested first, a mapping holding none of the endpoint keys
    is told by one set test, a text inside a container is taken without a call, and the DNS name
    is formatted inline."""
    t = type(obj)
    if t is not str and t is not list and t is not dict:
        t = _kind(obj)
    if t is str:
        return obj
    if t is list:
        for v in obj:
            if type(v) is str:
                if v:
                    return v
                continue
            r = _first(v, namespace)
            if r:
                return r
        return None
    if t is dict:
        if not _ENDPOINT_SET.isdisjoint(obj):
            for k in ENDPOINT_KEYS:
                v = obj.get(k)
                if v:
                    if type(v) is not str and not isinstance(v, str):
                        raise TypeError(k)
                    return f"{v}.{namespace}.{SUFFIX}" if k in _SERVICE_KEYS else v
        for v in obj.values():
            if type(v) is str:
                if v:
                    return v
                continue
            r = _first(v, namespace)
            if r:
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
            v = f"{name}{sfx}.{namespace}.{SUFFIX}"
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

# The row's resource and a few shapes that take the walk's other turns (service names, tuples,
# empty texts, the name and template fallbacks), checked equal before timing.
_CHECKED = [
    RESOURCE,
    {"metadata": {"name": "env2"}, "status": {"sim": ("", {"serviceDns": "s.local"}),
                                              "teacher": {"service_name": "t"}}},
    {"metadata": {}, "spec": {"controller": {"template": {"metadata": {"url": "u"}}}},
     "status": {"perceptor": [["", {"x": {"host": "h"}}]]}},
]
for _resource in _CHECKED:
    assert af.extract_connection_urls(_resource, "ns") == py_extract(_resource, "ns"), _resource

CASES = [
    ("arenafinder: extract_connection_urls(nested status)",
     Call(af.extract_connection_urls, RESOURCE, "ns"), Call(py_extract, RESOURCE, "ns")),
]
