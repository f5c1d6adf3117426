import pydantic
import pytest

from tarvo_core.metrics.measuresetup import MetricsConfig


@pytest.mark.parametrize("given", [None, {}, [], "x", 3])
def test_create_defaults(given):
    assert MetricsConfig.create(given).log_every_x_steps == 500


def test_create_from_dict_and_record():
    r = MetricsConfig.create({"log_every_x_steps": 10, "extra": 1})
    assert r.log_every_x_steps == 10 and r.model_dump() == {"log_every_x_steps": 10}
    assert MetricsConfig.create(config={"log_every_x_steps": "7"}).log_every_x_steps == 7
    assert MetricsConfig.create(r) is r


def test_create_through_subclass_gives_base_record():
    class Sub(MetricsConfig):
        pass

    assert type(Sub.create({})) is MetricsConfig
    s = Sub()
    assert Sub.create(s) is s


@pytest.mark.parametrize("bad", [1.5, "abc", None])
def test_create_refuses_non_integer(bad):
    with pytest.raises(pydantic.ValidationError):
        MetricsConfig.create({"log_every_x_steps": bad})
