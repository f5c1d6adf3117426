from typing import Any, Dict, List, Union

def is_treated_as_condensed(space: Any, is_condensed_enabled: bool = True,
                            condensed_threshold: int = 100) -> bool:
    """Whether a space is described as one condensed entry rather than element by element.

    The element count is the product of the shape for the package's ``Box`` and
    the sum of the shape's dimensions for any other space (0 for one without a
    shape); the space is condensed when the count exceeds the threshold.

    Args:
        space: A space.
        is_condensed_enabled: False never condenses.
        condensed_threshold: The element count a space must exceed to be
            condensed (a number; a fraction is cut off).

    Returns:
        True or False.

    Raises:
        TypeError: If ``condensed_threshold`` is not a number.
    """
def get_indices_for_shape(shape: Union[tuple, list], as_string: bool = True) -> List[Any]:
    """The index paths of all elements of an array shape, in row-major order.

    Args:
        shape: A tuple or list of dimensions.
        as_string: True gives each path as text ("[1][0]"), False as a list of
            ints.

    Returns:
        A new list with one item per element; shape () gives one empty path.

    Example:
        >>> get_indices_for_shape((2, 2))
        ['[0][0]', '[0][1]', '[1][0]', '[1][1]']
        >>> get_indices_for_shape((2,), as_string=False)
        [[0], [1]]
    """
def convert_space_to_json(space: Any, is_condensed_enabled: bool = True,
                          condensed_threshold: int = 100) -> List[Dict[str, Any]]:
    """The flat description of a space: one entry per leaf, depth first.

    Each entry is a dict with "name" (the leaf's path: "['key']" per ``Dict``
    level, "[i]" per ``Tuple`` level, then an element's index path), "type" (the
    leaf's kind) and "shape" (a list). Array spaces (``Box``, ``MultiDiscrete``,
    ``MultiBinary``) give one entry per element unless condensed
    (``is_treated_as_condensed``), then one entry for the whole space;
    composites contribute their subspaces' entries. An unrecognised kind gives
    no entry.

    Args:
        space: A space.
        is_condensed_enabled: False describes every array element by element.
        condensed_threshold: The element count an array must exceed to be
            condensed.

    Returns:
        A new list of entries.

    Raises:
        TypeError: If ``condensed_threshold`` is not a number.

    Example:
        >>> from tarvo_core.spaces import Box, Dict, Discrete
        >>> space = Dict({"pos": Box(0.0, 1.0, shape=(2,)), "mode": Discrete(3)})
        >>> [(e["name"], e["type"]) for e in convert_space_to_json(space)]
        [("['pos'][0]", 'Box'), ("['pos'][1]", 'Box'), ("['mode']", 'Discrete')]
    """
