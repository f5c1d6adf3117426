"""Perceptor implementations that the node tests load by import path."""


class Doubler:
    def compute(self, obs_spec, obs):
        return {"double": obs["speed"] * 2}
