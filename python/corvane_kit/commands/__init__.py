"""The commands of corvane-kit, one module each (`corvane_kit.cli.COMMANDS` names them), and the
refusals they share. A command module is light to import: its `add_arguments(parser)` is what
`corvane-kit CMD --help` needs, and its `run(args)` imports the heavy parts when it runs."""

from __future__ import annotations

import os
from pathlib import Path


class Refused(Exception):
    """The command cannot go on; the message is the one line that says what to fix."""


class WrongUsage(Refused):
    """Options that do not go together (exit 2, like the parser's own refusals)."""


def writable_target(option: str, path) -> None:
    """Refuses, before any work, a file that could not be written where the user named it."""
    folder = Path(path).parent
    if not folder.is_dir():
        raise WrongUsage(f"{option} {path}: there is no folder {folder}; create it or name another file")
    if Path(path).is_dir():
        raise WrongUsage(f"{option} {path}: is a folder; name a file in it")
    if not os.access(folder, os.W_OK):
        raise WrongUsage(f"{option} {path}: the folder {folder} is not writable; name another file")
