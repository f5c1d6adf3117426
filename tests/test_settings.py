"""Package settings: each one is read from its environment variable, the defaults (service URLs
that resolve nowhere, a run id of "unknown", no credential, the model download bounds) and a
credential that no text form of the settings shows."""
import json
import os

import pytest

from tarvo_core.settings import Settings, TrainerMode


@pytest.fixture
def clean_env(monkeypatch):
    """No variable of a setting is set (in any case)."""
    names = {n.upper() for n in Settings.model_fields}
    for name in list(os.environ):
        if name.upper() in names:
            monkeypatch.delenv(name)
    return monkeypatch


# (variable, its text in the environment, the setting's value)
FROM_ENV = [
    ("URL_API", "https://api.example", "https://api.example"),
    ("URL_APP", "https://app.example", "https://app.example"),
    ("RUN_ID", "run-9", "run-9"),
    ("TARVO_ENV", "stg", TrainerMode.STAGING),
    ("TARVO_HISTORIAN_MONIKER", "mqtt://broker:1883", "mqtt://broker:1883"),
    ("TARVO_HISTORIAN_TOPIC", "/job/x", "/job/x"),
    ("TARVO_PRINTS_ENABLED", "false", False),
    ("TARVO_TELEMETRY_OPT_OUT", "1", True),
    ("TARVO_DISABLE_INSTALL_PACKAGES", "true", True),
    ("TARVO_BASE_DIR", "/srv/agents", "/srv/agents"),
    ("TARVO_REGISTRY_API_URL", "https://registry.example", "https://registry.example"),
    ("TARVO_TUNE_ALLOCATOR", "false", False),
    ("TARVO_SIM_HTTP_MAX_REPLY_BYTES", "1024", 1024),
    ("TARVO_POLICY_MODEL_MAX_BYTES", "4096", 4096),
    ("TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S", "12.5", 12.5),
]


@pytest.mark.parametrize("name, text, value", FROM_ENV, ids=[c[0] for c in FROM_ENV])
def test_each_setting_is_read_from_its_variable(clean_env, name, text, value):
    clean_env.setenv(name, text)
    assert getattr(Settings(), name) == value


def test_the_credential_is_read_from_its_variable(clean_env):
    clean_env.setenv("TARVO_API_KEY", "k-env")
    assert Settings().api_key == "k-env"


def test_defaults(clean_env):
    s = Settings()
    # The maker's services have no default address: the placeholders are under the reserved
    # top-level domain .invalid, which never resolves.
    for url in (s.URL_API, s.URL_APP):
        assert url.startswith("https://") and url.endswith(".invalid"), url
    assert s.RUN_ID == "unknown"
    assert s.TARVO_API_KEY is None and s.api_key is None
    assert s.TARVO_POLICY_MODEL_MAX_BYTES == 2 * 1024**3
    assert s.TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S == 600
    assert s.TARVO_TUNE_ALLOCATOR is True and s.TARVO_DISABLE_INSTALL_PACKAGES is False
    assert s.TARVO_SIM_HTTP_MAX_REPLY_BYTES == 64 << 20


def test_no_text_form_shows_the_credential(clean_env):
    s = Settings(TARVO_API_KEY="s3cret-value")
    for text in (repr(s), str(s), s.model_dump_json(), json.dumps(s.model_dump(), default=str),
                 f"{s.TARVO_API_KEY}", repr(s.TARVO_API_KEY)):
        assert "s3cret-value" not in text
    assert s.api_key == "s3cret-value"
