from collections import OrderedDict
from typing import Any, Type, TypeVar

_T = TypeVar("_T", bound="OrderedAttrDict")

class OrderedAttrDict(OrderedDict):
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    @classmethod
    def _convert(cls: Type[_T], ordered_dict: OrderedDict) -> _T: ...
    @classmethod
    def from_ordered_dict(cls: Type[_T], ordered_dict: OrderedDict) -> _T:
        """A new instance built from an ordered dictionary.

        Nested ordered dictionaries are converted too.

        Args:
            ordered_dict: A ``collections.OrderedDict``.

        Returns:
            An instance of the class it is called on.

        Raises:
            TypeError: "Input must be an OrderedDict" for anything else, a plain
                dict included.
        """
