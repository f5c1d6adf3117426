import argparse

from tarvo_core.networking.remote_skill.server import (
    make_from_remote_skill_path as make_from_remote_skill_path,
)

async def start(args: argparse.Namespace) -> None:
    """Build the remote skill server from the parsed options, start it and keep serving until cancelled."""
def main() -> None:
    """Parse the command line and run the server on a new event loop."""
