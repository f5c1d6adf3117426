"""Configuration of a remote policy client."""
from dataclasses import dataclass


@dataclass
class ClientConfig:
    """Where a policy service listens and how long a client waits for it.

    `timeout` bounds every wait of a client (connecting, each reply) in seconds; `max_retries` is
    how many more times a connection attempt is made before `make` gives up.
    """

    remote_url: str = "redis://localhost:6379"
    timeout: float = 30.0
    max_retries: int = 3
    compute_action_topic: str = "tarvo.compute_action"
    update_policy_topic: str = "tarvo.update_policy"
    output_topic: str = "tarvo.policy_output"
