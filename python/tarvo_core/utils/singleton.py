"""Singleton metaclass."""
import threading


class SingletonMeta(type):
    """One instance per class, created on first call (thread-safe)."""

    _instances: dict = {}
    _lock = threading.Lock()

    def __call__(cls, *args, **kwargs):
        inst = SingletonMeta._instances.get(cls)
        if inst is None:
            with SingletonMeta._lock:
                inst = SingletonMeta._instances.get(cls)
                if inst is None:
                    inst = super().__call__(*args, **kwargs)
                    SingletonMeta._instances[cls] = inst
        return inst
