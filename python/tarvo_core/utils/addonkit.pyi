import logging
from types import ModuleType
from typing import Any, Dict, List, Optional, Tuple

PLUGIN_SECTION: str
PLUGIN_SECTION_LEGACY: str
logger: logging.Logger

def _resolve_plugin_section(data: dict) -> str:
    """The plugin section in use: [tarvo] when present, else [quorvanel] when present, else [tarvo]."""
def get_toml(path_to_toml: str) -> dict:
    """@public

    The parsed project file.
    """
def get_name(path_to_toml: str) -> str:
    """@public

    The [project] name.
    """
def get_description(path_to_toml: str) -> str:
    """@public

    The [project] description, or "".
    """
def get_version(path_to_toml: str) -> str:
    """@public

    The [project] version.
    """
def get_type(path_to_toml: str, allowed_types: Any = ...) -> str:
    """@public

    The plugin type, one of allowed_types.
    """
def parse_plugin_toml(path: str) -> Tuple[bool, list, Optional[str], Optional[str]]:
    """@public

    Checks a plugin folder and its project file without importing or installing anything: (is_valid, errors, entrypoint, deps).
    """
def load_cls_from_path(path: str, cls_path: str) -> Tuple[object, object]:
    """@public

    Imports the entry point 'module_path:class_name' from a plugin folder: (module, cls). This runs the plugin's code.
    """
def unregister_module(path: str, module_path: str) -> None:
    """@public

    Drops a registered module and one search-path entry of path.
    """
def validate_structure(
    path: str, use_isolation: bool = False
) -> Tuple[bool, list, Optional[str], Optional[str]]:
    """@public

    Full validation: project-file checks, dependency installation, a trial import of the entry point: (is_valid, errors, entrypoint, deps).
    """
def validate_plugin_code(path: Any, entrypoint: Any, deps: Any) -> Tuple[bool, list]:
    """@public

    Installs deps and tries the entry point: (is_valid, errors).
    """
def inspect_plugin(path: str) -> Tuple[object, object]:
    """@public

    (entrypoint, deps) of a plugin whose project file passes.
    """
def get_root_dir(path: str) -> str:
    """@public

    The plugin's root folder inside an extraction folder.
    """
def fake_deepcopy_module_with_override(module: ModuleType) -> None:
    """@public

    Makes a plugin module deep-copyable: copies share its classes and __path__.
    """
def load_from_path(path: str) -> Tuple[object, object, list]:
    """@public

    Validates and loads the plugin in a folder: (module, cls, deps). This installs its dependencies and runs its code.
    """
def package(path: str) -> Tuple[str, str, str, str, str, str]:
    """@public

    Packages a plugin folder into a .tar.gz archive in a new temporary directory: (path, file_name, name, description, type, version).
    """
async def load_from_url(url: str, headers: Dict[str, str] = {}) -> Tuple[object, object, list]:
    """@public

    Downloads a plugin archive, extracts and loads it: (module, cls, deps). This installs its dependencies and runs its code.
    """
async def load_from_file(tar_gz_path: str) -> Tuple[object, object, list]:
    """@public

    Extracts and loads a local plugin archive: (module, cls, deps). This installs its dependencies and runs its code.
    """
async def get_tarvo_version(url: str, headers: Dict[str, str] = {}) -> str:
    """@public

    The tarvo_core version a remote plugin depends on, or "latest".
    """
async def create_venv_and_install(
    deps: list, module_name: str, venv_path: Optional[str] = None
) -> None:
    """@public

    Creates a virtual environment (by default a private one named after module_name) and installs deps into it.
    """
def python_install_package(package_name: str) -> None:
    """@public

    Installs one requirement into the running interpreter's environment.
    """
