from typing import Any, Dict

class CaseInsensitiveDict(dict):
    """Dictionary whose text keys match in any letter case; keys keep the case they were inserted with."""
    _lower_key_map: Dict[str, str]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    def _resolve_key(self, key: Any) -> Any:
        """The stored key that a lookup of `key` uses."""
    def get(self, key: Any, default: Any = None) -> Any:
        """The value under the key that matches ``key`` in any letter case, or ``default``.

        Args:
            key: The key; a text key matches a stored key of any letter case.
            default: What to return when no key matches.

        Returns:
            The stored value, or ``default``.
        """
    def pop(self, key: Any, *default: Any) -> Any:
        """Remove the entry whose key matches ``key`` in any letter case and return its value.

        Args:
            key: The key; a text key matches a stored key of any letter case.
            default: Optional; returned when no key matches.

        Returns:
            The removed value, or ``default``.

        Raises:
            KeyError: If no key matches and no default is given.
        """
    def setdefault(self, key: Any, default: Any = None) -> Any:
        """The value under ``key``, first stored as ``default`` when the key is missing.

        Unlike the lookups, this matches the key exactly (letter case included),
        as ``dict`` does.

        Args:
            key: The key.
            default: The value to store when the key is missing.

        Returns:
            The value under the key.
        """
    def update(self, *args: Any, **kwargs: Any) -> None:
        """Store entries as ``dict.update`` does, then refresh the letter-case index.

        Keys are stored as given: a key that differs from a stored one only in
        letter case becomes a further entry, and later keys win the lookups.

        Args:
            args: At most one mapping or iterable of pairs.
            kwargs: Further entries.
        """
    def copy(self) -> "CaseInsensitiveDict":
        """A new CaseInsensitiveDict with the same entries in the same order."""

def maybe_wrap_case_insensitive(value: Any) -> Any:
    """A dictionary as a CaseInsensitiveDict; anything else unchanged."""
