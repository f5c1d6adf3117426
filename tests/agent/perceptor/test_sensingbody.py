import pytest

from contractchecks import check_state_hooks, check_text
from tarvo_core.agent.perceptor import sensingbody
from tarvo_core.agent.perceptor.sensingbody import PerceptorImpl
from testkit import run


class SpeedPerceptor(PerceptorImpl):
    inits = 0

    def __init__(self):
        super().__init__()
        type(self).inits += 1

    async def compute(self, obs_spec, obs):
        return await super().compute(obs_spec, obs)

    def filtered_sensor_space(self):
        return super().filtered_sensor_space()


def test_abstract_operations():
    assert set(PerceptorImpl.__abstractmethods__) == {"compute", "filtered_sensor_space"}
    with pytest.raises(TypeError):
        PerceptorImpl()

    class OnlyCompute(PerceptorImpl):
        async def compute(self, obs_spec, obs):
            return {}

    with pytest.raises(TypeError):
        OnlyCompute()


def test_base_bodies_raise_without_text():
    p = SpeedPerceptor()
    coro = PerceptorImpl.compute(p, None, None)  # calling alone raises nothing
    coro.close()
    with pytest.raises(NotImplementedError) as err:
        run(p.compute(obs_spec={}, obs={}))
    assert str(err.value) == ""
    with pytest.raises(NotImplementedError) as err:
        p.filtered_sensor_space()
    assert str(err.value) == ""
    with pytest.raises(TypeError):
        PerceptorImpl.__init__(p, 1)


def test_text_and_pickling():
    assert sensingbody.__doc__.startswith("@public")
    assert PerceptorImpl.compute.__doc__.startswith("@public\n")
    p = SpeedPerceptor()
    assert str(p) == "Perceptor: SpeedPerceptor"
    check_text(p, "Perceptor: ")
    check_state_hooks(SpeedPerceptor(), deepcopy_self=False)
    assert "__deepcopy__" not in vars(PerceptorImpl)
