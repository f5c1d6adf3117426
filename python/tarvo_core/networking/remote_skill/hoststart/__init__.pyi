import argparse

from tarvo_core.networking.remote_skill.server import (
    make_from_remote_skill_path as make_from_remote_skill_path,
)

async def start(args: argparse.Namespace) -> None: ...
def main() -> None: ...
