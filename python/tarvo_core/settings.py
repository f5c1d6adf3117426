"""Package settings, read from TARVO_* environment variables when the package is imported.

Every value is read as an attribute of `settings` at the moment of use, so changing an attribute
later is seen by the next reader.
"""
from enum import Enum
from typing import Optional

from pydantic import Field, SecretStr
from pydantic_settings import BaseSettings, SettingsConfigDict


class TrainerMode(str, Enum):
    """The environment a run belongs to (`settings.TARVO_ENV`): a str enumeration whose values
    are the environments' short names, as the variable TARVO_ENV gives them.

    Example:
        >>> TrainerMode("stg")
        <TrainerMode.STAGING: 'stg'>
    """
    DEVELOPMENT = "dev"
    STAGING = "stg"
    PRODUCTION = "prod"


class Settings(BaseSettings):
    """The package's settings; `settings` is the one the package reads.

    Each attribute is read from the environment variable of the same name (any case) when the
    object is made (for `settings`, when this module is imported); a value that does not convert
    raises pydantic.ValidationError. Values given to the constructor take precedence over the
    environment.

    Attributes:
        URL_API (str): the base URL of the API service (its blob proxy and its API client).
        URL_APP (str): the base URL of the web app.
        RUN_ID (str): the run's id; "unknown" when the environment names none.
        TARVO_ENV (TrainerMode): the run's environment; production by default.
        TARVO_HISTORIAN_MONIKER (str, optional): the MQTT broker that the trainer's historian
            sends telemetry to.
        TARVO_HISTORIAN_TOPIC (str, optional): the historian's topic; None for its default.
        TARVO_HISTORIAN_ENABLED (bool): whether the historian was enabled; the trainer sets it
            when it enables the historian.
        TARVO_PRINTS_ENABLED (bool): when false, the trainer sends standard output to the null
            device.
        TARVO_TELEMETRY_OPT_OUT (bool): when true, usage telemetry is dropped.
        TARVO_DISABLE_INSTALL_PACKAGES (bool): when true, packages are not installed at run time.
        TARVO_BASE_DIR (str, optional): the directory that "$TARVO_BASE_DIR" in agent
            configuration texts stands for.
        TARVO_SIM_HTTP_MAX_REPLY_BYTES (int): the largest reply body, in bytes, the HTTP
            simulator client reads (observations, camera frames); 64 MiB by default.
        TARVO_POLICY_MODEL_MAX_BYTES (int): the largest model file, in bytes, the remote policy
            service downloads, counted after any content decoding; 2 GiB by default.
        TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S (float): the time limit, in seconds, of a whole
            model download, besides the 30 s bound on each wait for data; 600 by default.
        TARVO_TUNE_ALLOCATOR (bool): whether loading the value codec sets glibc's malloc
            thresholds for big blocks (mmap and trim) for the process; the number of heaps is
            left to glibc (see "Big observations" in the README); true by default.
        TARVO_REGISTRY_API_URL (str): the repository API of the public container registry, which
            lists simulator images.
        TARVO_API_KEY (SecretStr, optional): the API credential; its text form hides it (`api_key`
            gives the clear text).

    Example:
        >>> configured = Settings(RUN_ID="run-1", TARVO_API_KEY="s3cret")
        >>> configured.RUN_ID, configured.TARVO_API_KEY, configured.api_key
        ('run-1', SecretStr('**********'), 's3cret')
    """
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
    # Model downloads of the remote policy service: the largest file accepted (counted after any
    # content decoding; 2 GiB, the most a single ONNX file may hold) and the whole download's
    # time limit in seconds, besides the 30 s bound on each wait for data.
    TARVO_POLICY_MODEL_MAX_BYTES: int = Field(default=2 * 1024**3, gt=0)
    TARVO_POLICY_MODEL_DOWNLOAD_TIMEOUT_S: float = Field(default=600.0, gt=0)
    # Whether loading the value codec (tarvo_core.networking.serializer / deserializer, which the
    # simulator servers and clients load) fixes glibc's malloc thresholds for the process, so that
    # observations of a megabyte and up do not fault their pages in again at every step (read
    # once, when the first of them loads; see "Big observations" in the README).
    TARVO_TUNE_ALLOCATOR: bool = True
    # The API credential: never logged, no default.
    TARVO_API_KEY: Optional[SecretStr] = None

    def _enable_historian(self) -> None:
        self.TARVO_HISTORIAN_ENABLED = True

    @property
    def api_key(self) -> Optional[str]:
        """The configured API credential in clear text (for the Authorization header only)."""
        return self.TARVO_API_KEY.get_secret_value() if self.TARVO_API_KEY else None


settings = Settings()
