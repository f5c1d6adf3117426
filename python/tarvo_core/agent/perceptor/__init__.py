"""Perceptors: components that compute further sensor values from an observation."""
from tarvo_core.agent.perceptor.perceptor import Perceptor, PerceptorSchema
from tarvo_core.agent.perceptor.perceptor_options import PerceptorOptions

__all__ = ["Perceptor", "PerceptorSchema", "PerceptorOptions"]
