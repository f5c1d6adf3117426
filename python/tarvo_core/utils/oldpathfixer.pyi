from typing import FrozenSet, Iterable, Optional, Sequence, Tuple

_DEFAULT_PAIRS: Tuple[Tuple[str, str], ...]
_SKIP_DIR_NAMES: FrozenSet[str]

def rewrite_legacy_quorvanel_text(text: str, pairs: Sequence[Tuple[str, str]]) -> str: ...
def rewrite_legacy_quorvanel_imports_in_tree(
    root: str,
    *,
    pairs: Optional[Sequence[Tuple[str, str]]] = None,
    extensions: Iterable[str] = (".py", ".toml"),
) -> int: ...
