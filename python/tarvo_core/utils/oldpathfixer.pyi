from typing import FrozenSet, Iterable, Optional, Sequence, Tuple

_DEFAULT_PAIRS: Tuple[Tuple[str, str], ...]
_SKIP_DIR_NAMES: FrozenSet[str]

def rewrite_legacy_quorvanel_text(text: str, pairs: Sequence[Tuple[str, str]]) -> str:
    """Replace old package names in a text.

    Each (old, new) pair is applied in order to the result of the ones before
    it, replacing every occurrence of ``old`` (a plain, case-sensitive substring
    match).

    Args:
        text: The text (exactly a str).
        pairs: An iterable of (old, new) string pairs.

    Returns:
        The rewritten text.

    Raises:
        TypeError: If ``text`` is not a str.
    """
def rewrite_legacy_quorvanel_imports_in_tree(
    root: str,
    *,
    pairs: Optional[Sequence[Tuple[str, str]]] = None,
    extensions: Iterable[str] = (".py", ".toml"),
) -> int:
    """Rewrite the legacy package names in the source and project files under a directory.

    Walks ``root`` top-down, never entering version-control, cache, virtual-
    environment and build directories, and rewrites each file whose name ends
    with one of ``extensions`` and that reads as UTF-8 (other files are passed
    over silently). A file is written back only when its text changes.

    Args:
        root: The directory (exactly a str); an empty or missing one rewrites
            nothing.
        pairs: (old, new) string pairs; None applies the default ones
            (``quorvanel_core`` to ``tarvo_core`` and ``quorvanel-core`` to
            ``tarvo-core``).
        extensions: File suffixes, with or without the leading dot.

    Returns:
        The number of files rewritten.

    Raises:
        TypeError: If ``root`` is not a str.
    """
