"""Ready-made goal teachers."""

__all__ = ["CoordinatedGoal"]


def __getattr__(name):
    # Loaded on first use: the goal modules import the skill contracts, which may import this
    # package.
    if name == "CoordinatedGoal":
        from .blendedaim import CoordinatedGoal
        return CoordinatedGoal
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
