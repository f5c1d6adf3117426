import gymnasium as gym

import tarvo_core.spaces as S


def test_from_gym_takes_the_given_space_as_element_space():
    seq = S.Sequence.from_gym(gym.spaces.Box(0, 1, shape=(2,)))
    assert type(seq) is S.Sequence and isinstance(seq, gym.spaces.Sequence)
    assert not isinstance(seq, S.Space)
    assert all(e.shape == (2,) for e in seq.sample())
    nested = S.Sequence.from_gym(gym.spaces.Sequence(gym.spaces.Discrete(3)))
    assert isinstance(nested.feature_space, gym.spaces.Sequence)


def test_constructor_passes_arguments_on():
    seq = S.Sequence(gym.spaces.Discrete(3), seed=1, stack=True)
    assert seq.stack is True and seq.feature_space.n == 3
