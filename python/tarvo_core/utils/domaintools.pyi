from typing import Any, Dict, Iterable, List, Tuple

import numpy as np

primitive_types: Tuple[type, type]
TypeTarvoSpace: Any
TypeTarvoSensorValues: Any

def _convert_sensor_to_numpy_array(sensor: Any) -> Any: ...
def _convert_value_to_gym_space(value: Any) -> Any: ...
async def _get_perceptor_space(perceptors: List[Any], sensor_space_spec: Any) -> Dict[str, Any]: ...
async def get_tarvo_space_info(sensor_space_spec: Any, sensors: List[Any], perceptors: List[Any],
                               skill_processors: List[Any]) -> Any:
    """Generates the enriched space: takes the base simulator sensor space (Box, Dict, MultiDiscrete, MultiBinary, Tuple) and adds perceptors, skill groups and the like, giving a dictionary of sensor, perceptor and skill-group names to spaces. The keys still have to be filtered according to the skill being trained."""
def map_sim_sensors_to_tarvo_sensors(sim_sensors: Any, agent_sensors: List[Any],
                                     sim_sensors_spec: Any = None) -> Dict[str, Any]:
    """Map a simulator observation to the agent's sensor values.

    Unmapped sensors take their values from the observation space's
    ``get_sample_as_tarvo_sensors`` (or, without a space, from the
    observation's entries of their names); mapped sensors take what their
    ``sense`` gives for the observation. Every value is then made a float32
    array of at least one dimension (text stays text).

    Args:
        sim_sensors: The raw observation.
        agent_sensors: The agent's ``Sensor`` list (exactly a list).
        sim_sensors_spec: The simulator's observation space, or None.

    Returns:
        A dict from sensor name to value.

    Raises:
        TypeError: If ``agent_sensors`` is not a list.
    """
async def convert_sim_sensors_to_tarvo_sensors(sim_sensors: Any, sim_sensors_spec: Any,
                                               agent_sensors: List[Any], perceptors: List[Any],
                                               skill_processors: Iterable[Any],
                                               already_tarvo_format: bool = False) -> Dict[str, Any]:
    """The full sensor dictionary of an observation: sensors, perceptors and skill outputs.

    The observation is mapped as ``map_sim_sensors_to_tarvo_sensors`` does
    (or deep-copied when it is already in sensor form); each perceptor's
    output, awaited in turn, is added to it, then each skill processor's
    output under its skill's name. Values end up as numpy arrays of at least
    one dimension.

    Args:
        sim_sensors: The raw observation, or a sensor dictionary with
            ``already_tarvo_format``.
        sim_sensors_spec: The simulator's observation space, or None.
        agent_sensors: The agent's ``Sensor`` list (exactly a list).
        perceptors: Perceptor objects (exactly a list).
        skill_processors: An iterable of skill processors.
        already_tarvo_format: True when ``sim_sensors`` is already a sensor
            dictionary.

    Returns:
        A coroutine whose value is the sensor dictionary.

    Raises:
        TypeError: At the call, if ``agent_sensors`` or ``perceptors`` is not
            a list.
        Exception: When awaited, if a perceptor's key is already in the
            dictionary.
    """
def give_np_arrays_dimensions(tarvo_sensors: Dict[str, Any]) -> Dict[str, Any]:
    """Give every 0-dimensional array of a sensor dictionary one dimension, in place.

    Nested dictionaries are entered; other values are left as they are.

    Args:
        tarvo_sensors: A sensor dict.

    Returns:
        The same dict.

    Raises:
        TypeError: If it (or a nested one) is not exactly a dict, after
            the changes.
    """
def filter_space(space: Any, keys: List[str]) -> Any:
    """The entries of a ``Dict`` space whose keys are listed, in the space's order.

    Args:
        space: A ``Dict`` space.
        keys: The keys to keep (exactly a list); missing ones are
            ignored.

    Returns:
        A new ``Dict`` of the same subspace objects.

    Raises:
        TypeError: If ``keys`` is not a list.
    """
def filter_sample(sample: Dict[Any, Any], keys: List[Any]) -> Dict[Any, Any]:
    """The entries of a sample whose keys are listed, in the sample's order.

    Args:
        sample: A sample dict (exactly a dict).
        keys: The keys to keep (exactly a list); missing ones are
            ignored.

    Returns:
        A new dict of the same value objects.

    Raises:
        TypeError: If ``sample`` is not a dict or ``keys`` is not a
            list.
    """
def _flatten_unknown(space: Any, x: Any) -> Any: ...
def compute_selector_action_mask(previous_action: Any, skill: Any) -> Any:
    """The mask of the children a selector skill may choose next.

    A selector that is not of fixed order may choose any child. A
    fixed-order selector may keep the child that acted last or move
    to the next one; after the last child it may go back to the
    first only when it repeats; before any child has acted only the
    first may act.

    Args:
        previous_action: The index of the child chosen at the
            previous step, or None.
        skill: The ``SkillSelector``.

    Returns:
        An int8 numpy array with one entry per child (a list of ones
        for a selector of variable order).
    """
def unsquash_action(action: Any, action_space_struct: Any) -> Any:
    """Bring a policy's squashed action back to the action space's ranges.

    Each float ``Box`` leaf in [-1, 1] is mapped linearly onto [low,
    high] and clipped; an integer ``Box`` leaf is shifted by ``low``;
    ``Discrete`` and ``MultiDiscrete`` actions and other leaves are
    returned as they are.

    Args:
        action: The action, shaped like the space.
        action_space_struct: The action space.

    Returns:
        The unsquashed action (a tuple for a ``Tuple`` space).
    """
def action_fits_mask(action: Any, action_mask: Any, action_space: Any) -> Any:
    """Whether an action is allowed by an action mask.

    ``Box`` and ``MultiBinary`` actions always fit; a ``Discrete``
    action fits when its mask entry is 1; composite and
    ``MultiDiscrete`` actions fit when every part fits.

    Args:
        action: The action.
        action_mask: The mask, in the space's mask form.
        action_space: The action space (one of the package's space
            kinds).

    Returns:
        A truth value.

    Raises:
        NotImplementedError: For any other kind of space.
    """
def make_np_array(x: Any, dtype: Any = np.float32) -> Any:
    """Cast a value, recursively, to numpy arrays of one dtype.

    Arrays are cast, lists and scalars converted; dicts and tuples are
    rebuilt with their entries converted; text stays text.

    Args:
        x: The value.
        dtype: The numpy dtype (float32 by default).

    Returns:
        An array, or a dict or tuple of converted values, or the text
        unchanged.
    """
def combine_masks(mask1: Any, mask2: Any) -> Any:
    """Combine two action masks entry by entry: an action is allowed when both allow it.

    Args:
        mask1: A mask: an array, a dict of masks or a list or tuple of
            masks; its form decides.
        mask2: A mask of the same form.

    Returns:
        An int8 array, a new dict or a tuple, following the form of
        ``mask1``.

    Raises:
        ValueError: If dict masks have different keys or sequences
            different lengths.
    """
def flatten_object_numpy(object: Any) -> np.ndarray:
    """Flatten a nested value (dicts, lists, tuples of numbers and arrays) into one array.

    Arrays are taken as they are, numbers as float64; the parts are
    joined in order.

    Args:
        object: The value.

    Returns:
        A one-dimensional numpy array (an array leaf given alone is
        returned itself).

    Raises:
        ValueError: For None, text, bytes or any other unsupported leaf.
    """
