"""Package settings, read from TARVO_* environment variables when the package is imported.

Every value is read as an attribute of `settings` at the moment of use, so changing an attribute
later is seen by the next reader.
"""
from enum import Enum
from typing import Optional

from pydantic import SecretStr
from pydantic_settings import BaseSettings, SettingsConfigDict


class TrainerMode(str, Enum):
    DEVELOPMENT = "dev"
    STAGING = "stg"
    PRODUCTION = "prod"


class Settings(BaseSettings):
    model_config = SettingsConfigDict(env_prefix="", case_sensitive=False, extra="ignore")

    URL_API: str = "https://api.tarvo.invalid"
    URL_APP: str = "https://app.tarvo.invalid"
    # The run's id; "unknown" (as the simulator side names a run it was given no id for) when
    # the environment names none, so every reader gets text.
    RUN_ID: str = "unknown"
    TARVO_ENV: TrainerMode = TrainerMode.PRODUCTION
    TARVO_HISTORIAN_MONIKER: Optional[str] = None
    TARVO_HISTORIAN_TOPIC: Optional[str] = None
    TARVO_HISTORIAN_ENABLED: bool = False
    TARVO_PRINTS_ENABLED: bool = True
    TARVO_TELEMETRY_OPT_OUT: bool = False
    TARVO_DISABLE_INSTALL_PACKAGES: bool = False
    TARVO_BASE_DIR: Optional[str] = None
    # The largest reply body the HTTP simulator client reads (observations, camera frames).
    TARVO_SIM_HTTP_MAX_REPLY_BYTES: int = 64 << 20
    # Repository API of the public container registry (simulator image listing).
    TARVO_REGISTRY_API_URL: str = "https://hub.docker.com"
    # The API credential: never logged, no default.
    TARVO_API_KEY: Optional[SecretStr] = None

    def _enable_historian(self) -> None:
        self.TARVO_HISTORIAN_ENABLED = True

    @property
    def api_key(self) -> Optional[str]:
        """The configured API credential in clear text (for the Authorization header only)."""
        return self.TARVO_API_KEY.get_secret_value() if self.TARVO_API_KEY else None


settings = Settings()
