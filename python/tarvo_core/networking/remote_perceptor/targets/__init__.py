"""Remote perceptor target classes, importable under the package name.

Each class is loaded from its module on first access, so importing one target never loads the
others' dependencies (the Kubernetes client among them).
"""
from tarvo_core.networking._lazyexports import lazy_exports

__getattr__, __dir__ = lazy_exports(globals(), {
    "RemotePerceptorDocker": "tarvo_core.networking.remote_perceptor.targets.sensingcontainer",
    "RemotePerceptorKubernetes": "tarvo_core.networking.remote_perceptor.targets.sensingpod",
})
