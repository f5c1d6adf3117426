"""Perceptors: components that compute further sensor values from an observation."""


class Perceptor:
    """A perceptor of an agent (not a sensor: goals refuse it as their sensor)."""
