import json

import numpy as np
import pydantic
import pytest

from tarvo_core.agent.sensors.scalerprobe import (
    NormalizeSensor, NormalizeSensorSchema, RunningMeanStd, RunningMeanStdSchema)
from tarvo_core.schemas.rootlayout import BaseSchema

F32 = np.float32
# Fresh statistics of shape (2,) after the rows (1, -2) and then (3, 0.5).
AFTER_ONE = {"mean": [0.9998999834060669, -1.9997999668121338],
             "var": [0.00019997000345028937, 0.0004999099764972925], "epsilon": 1.0001}
AFTER_TWO = {"mean": [1.9999001026153564, -0.7499624490737915],
             "var": [1.0002002716064453, 1.5625001192092896], "epsilon": 2.0000999999999998}


def state(rms):
    return {"mean": rms.mean, "var": rms.var, "epsilon": rms.epsilon}


def merge_row(rms, row):
    rms.update_from_moments(np.array(row, F32), np.zeros(len(row), F32), 1)


class ReferenceStats:
    """The running statistics written plainly with numpy, for comparison."""

    def __init__(self, d):
        self.mean, self.var, self.count = np.zeros(d, F32), np.ones(d, F32), 1e-4

    def normalize(self, obs, eps=1e-8):
        a = np.array(obs, F32)
        a = a.reshape(1, -1) if a.ndim == 1 else a
        n = a.shape[0]
        delta = a.mean(axis=0) - self.mean
        tot = self.count + n
        m2 = self.var * self.count + a.var(axis=0) * n + delta * delta * self.count * n / tot
        self.mean, self.var, self.count = self.mean + delta * n / tot, m2 / tot, tot
        return (a - self.mean) / np.sqrt(self.var + F32(eps))


def test_fresh_statistics():
    assert state(RunningMeanStd()) == {"mean": 0.0, "var": 1.0, "epsilon": 1e-4}
    assert state(RunningMeanStd(shape=(3,))) == {"mean": [0.0] * 3, "var": [1.0] * 3,
                                                 "epsilon": 1e-4}
    assert RunningMeanStd(shape=(2, 1)).mean == [[0.0], [0.0]]
    rms = RunningMeanStd(mean=[1, 2], var="kept", epsilon=3)
    assert state(rms) == {"mean": [1, 2], "var": "kept", "epsilon": 3.0}
    assert type(rms.epsilon) is float


def test_updates_are_bit_exact_in_single_precision():
    rms = RunningMeanStd(shape=(2,))
    merge_row(rms, [1, -2])
    assert state(rms) == AFTER_ONE
    merge_row(rms, [3, 0.5])
    assert state(rms) == AFTER_TWO
    arr = rms.np_mean
    assert arr.dtype == F32 and arr is not rms.np_mean and rms.np_var.tolist() == AFTER_TWO["var"]


def test_batch_of_zero_rows_keeps_count_and_mean():
    rms = RunningMeanStd(**AFTER_ONE)
    rms.update_from_moments(np.zeros(2, F32), np.zeros(2, F32), 0)
    assert rms.epsilon == AFTER_ONE["epsilon"] and rms.mean == AFTER_ONE["mean"]


def test_statistics_take_the_broadcast_shape():
    rms = RunningMeanStd()
    rms.update_from_moments(np.array([1.0, 2.0], F32), np.zeros(2, F32), 2.9)  # count truncated
    assert len(rms.mean) == 2 and rms.epsilon == 2.0001
    ref = ReferenceStats(1)
    ref.mean, ref.var = F32(0.0), F32(1.0)
    ref.normalize(np.array([[1.0, 2.0], [1.0, 2.0]], F32))
    assert rms.mean == ref.mean.tolist() and rms.var == ref.var.tolist()


@pytest.mark.parametrize("call, error, message", [
    (lambda: RunningMeanStd(shape=[2]), TypeError,
     "Argument 'shape' has incorrect type (expected tuple, got list)"),
    (lambda: RunningMeanStd(epsilon="x"), TypeError, "must be real number, not str"),
    (lambda: RunningMeanStd(shape=(2,)).update_from_moments(np.zeros(2, F32), np.zeros(2, F32), "1"),
     TypeError, "Argument 'batch_count' has incorrect type (expected int, got str)"),
    (lambda: RunningMeanStd().to_json(indent=None), TypeError,
     "Argument 'indent' has incorrect type (expected int, got NoneType)"),
    (lambda: RunningMeanStd(epsilon=0.0).update_from_moments(F32(1), F32(0), 0), ValueError,
     "Total count of the running statistics would be zero"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as err:
        call()
    assert message in str(err.value)


def test_shape_mismatch_changes_nothing():
    rms = RunningMeanStd(**AFTER_ONE)
    with pytest.raises(ValueError, match="broadcast"):
        rms.update_from_moments(np.zeros(3, F32), np.zeros(3, F32), 1)
    assert state(rms) == AFTER_ONE


def test_statistics_record():
    rms = RunningMeanStd(**AFTER_ONE)
    assert list(rms.to_json(indent=7)) == ["mean", "var", "epsilon"] and rms.to_json() == AFTER_ONE
    rec = RunningMeanStdSchema.from_running_mean_std(rms)
    assert isinstance(rec, BaseSchema) and json.loads(rec.to_json()) == AFTER_ONE
    for data in (rec.to_json(), dict(AFTER_ONE, extra=1), rec):
        back = RunningMeanStdSchema.from_json(data)
        assert type(back) is RunningMeanStd and state(back) == AFTER_ONE
    assert RunningMeanStd.from_json({"mean": 1, "var": [2], "epsilon": 1}).mean == 1.0
    assert list(RunningMeanStdSchema.model_fields) == ["mean", "var", "epsilon"]
    assert RunningMeanStdSchema.model_fields["mean"].description == "Running mean per coordinate."


@pytest.mark.parametrize("data, error", [
    (None, TypeError), ("[1, 2]", TypeError), ("{oops", json.JSONDecodeError),
    ({"mean": [[1.0]], "var": 1, "epsilon": 1}, pydantic.ValidationError),
    ({"mean": "abc", "var": 1, "epsilon": 1}, pydantic.ValidationError),
    ({"mean": 1, "var": 1}, pydantic.ValidationError),
])
def test_statistics_record_refusals(data, error):
    with pytest.raises(error) as err:
        RunningMeanStdSchema.from_json(data)
    if error is TypeError:
        assert str(err.value).startswith("argument after ** must be a mapping, not ")
    with pytest.raises(pydantic.ValidationError):
        RunningMeanStd(shape=(1, 1)).to_json()


def test_normaliser_construction():
    n = NormalizeSensor(sample=np.zeros(2))
    assert n.epsilon == 1e-8 and state(n.obs_rms) == {"mean": [0.0, 0.0], "var": [1.0, 1.0],
                                                     "epsilon": 1e-4}
    shared = RunningMeanStd(shape=(3,))
    assert NormalizeSensor(sample=np.zeros(2), obs_rms=shared).obs_rms is shared
    assert NormalizeSensor(obs_rms=shared, epsilon=1).epsilon == 1.0
    with pytest.raises(ValueError, match="Either provide `sample` \\(for shape\\) or `obs_rms`."):
        NormalizeSensor()
    with pytest.raises(AttributeError):
        NormalizeSensor(sample=[1.0, 2.0])
    with pytest.raises(TypeError):
        NormalizeSensor(np.zeros(2))


def test_normalize_one_observation():
    n = NormalizeSensor(sample=np.zeros(2, F32))
    obs = [1, -2]
    out = n.normalize(obs)
    assert out.dtype == F32 and out.shape == (1, 2)
    assert out.tolist() == [[0.007072594948112965, -0.008946471847593784]]
    assert state(n.obs_rms) == AFTER_ONE and obs == [1, -2]
    back = n.unnormalize(out)
    assert np.allclose(back, [[1, -2]], atol=1e-5) and n.obs_rms.epsilon == 1.0001
    assert n.unnormalize(np.zeros(2)).shape == (2,)


@pytest.mark.parametrize("shape", [(64,), (3, 5), (1, 7), (10, 3)])
def test_normalize_matches_the_plain_numpy_form(shape):
    rng = np.random.default_rng(7)
    d = shape[-1]
    n, ref = NormalizeSensor(sample=np.zeros(d)), ReferenceStats(d)
    for _ in range(20):
        obs = rng.normal(size=shape) * 50
        out = n.normalize(obs)
        assert np.array_equal(out, ref.normalize(obs))
        assert n.obs_rms.mean == ref.mean.tolist() and n.obs_rms.var == ref.var.tolist()
    assert n.obs_rms.epsilon == pytest.approx(1e-4 + 20 * (shape[0] if len(shape) == 2 else 1))


def test_normalize_a_single_number_as_a_one_element_vector():
    n = NormalizeSensor(sample=np.array(3.0, F32))
    first = n.normalize(3.0)
    assert first.shape == (1, 1) and n.obs_rms.mean == [2.9997000694274902]
    vec = NormalizeSensor(sample=np.zeros(1, F32))
    assert np.array_equal(vec.normalize([3.0]), first) and vec.obs_rms.mean == n.obs_rms.mean
    assert np.array_equal(n.normalize(np.float32(4.0)), vec.normalize([4.0]))


def test_normalize_shape_mismatch_changes_nothing():
    n = NormalizeSensor(sample=np.zeros(2))
    with pytest.raises(ValueError, match="broadcast"):
        n.normalize([1.0, 2.0, 3.0])
    assert n.obs_rms.epsilon == 1e-4


def test_normaliser_record():
    n = NormalizeSensor(sample=np.zeros(2), epsilon=1e-6)
    n.normalize([1, -2])
    assert n.to_json() == {"epsilon": 1e-6, "obs_rms": AFTER_ONE}
    rec = NormalizeSensorSchema.from_scalerprobe(n)
    assert list(json.loads(rec.to_json())) == ["epsilon", "obs_rms"]
    for data in (rec.to_json(), rec.model_dump(), rec):
        back = NormalizeSensorSchema.from_json(data)
        assert type(back) is NormalizeSensor and back.epsilon == 1e-6
        assert state(back.obs_rms) == AFTER_ONE and back.obs_rms is not n.obs_rms
    assert type(NormalizeSensor.from_json(rec.to_json())) is NormalizeSensor
    for bad in ({"epsilon": 1, "obs_rms": None}, {"epsilon": 1},
                {"epsilon": 1, "obs_rms": {"mean": 1}}):
        with pytest.raises(pydantic.ValidationError):
            NormalizeSensorSchema.from_json(bad)
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        NormalizeSensorSchema.from_json(None)
