"""Base classes of what a remote skill server hosts."""


class RemoteSkillServerTarvo:
    """Base of the implementation object a remote skill server hosts; a subclass need not call
    this constructor."""

    def __init__(self, *args, **kwargs):
        pass
