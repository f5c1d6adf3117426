TARVO_BASE_DIR_PLACEHOLDER: str

def full_path(path: str) -> str:
    """The absolute form of a path, with a leading ``~`` expanded to the home directory.

    Args:
        path: The path (a str).

    Returns:
        The absolute path.

    Raises:
        TypeError: If ``path`` is not a str.
    """
def resolve_base_dir_placeholder(content: str) -> str:
    """Replace ``$TARVO_BASE_DIR`` in an agent configuration text with the base directory.

    The directory is the full path of the ``TARVO_BASE_DIR`` setting, inserted
    escaped as the inside of a JSON string. A text without the placeholder is
    returned unchanged.

    Args:
        content: The configuration text (JSON).

    Returns:
        The text with every placeholder replaced.

    Raises:
        TypeError: If ``content`` is not a str.
        ValueError: If the text holds the placeholder and ``TARVO_BASE_DIR`` is
            not set.
    """
