"""The local cluster's scratch folder in the temp folder: one per run, named after the pid of the
run that owns it, removed when the run ends. A run that was killed (SIGKILL, a lost machine)
cannot remove its own; the next run removes every such folder whose owner is gone."""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import tempfile
from collections.abc import Iterator
from pathlib import Path

from corvane_kit.signals import deferred

PREFIX = "corvane-monitor-"
# PID and start time of the owner: a pid alone may belong to a later process by now.
OWNER_FILE = "owner"
_NAME_RE = re.compile(re.escape(PREFIX) + r"([0-9]+)-")
# Start times (seconds since the epoch) closer than this are the same process's.
_SAME_START_S = 1.0


@contextlib.contextmanager
def scratch_folder(base: str | os.PathLike[str] | None = None) -> Iterator[str]:
    """A fresh scratch folder (its path) for the block, after the folders of dead runs are gone."""
    base = Path(base or tempfile.gettempdir())
    remove_stale(base)
    with deferred():
        path = Path(tempfile.mkdtemp(prefix=f"{PREFIX}{os.getpid()}-", dir=base))
        (path / OWNER_FILE).write_text(_owner_line())
    try:
        yield str(path)
    finally:
        with deferred():
            shutil.rmtree(path, ignore_errors=True)


def remove_stale(base: str | os.PathLike[str]) -> list[Path]:
    """Removes this user's scratch folders whose owner process has ended; returns them. Folders
    of live runs, of other users and without an owner's pid in their name are left alone."""
    removed: list[Path] = []
    try:
        candidates = [p for p in Path(base).iterdir() if p.name.startswith(PREFIX)]
    except OSError:
        return removed
    for folder in candidates:
        match = _NAME_RE.match(folder.name)
        try:
            mine = folder.is_dir() and not folder.is_symlink() and folder.stat().st_uid == os.getuid()
        except OSError:
            continue
        if not (match and mine) or _owner_alive(folder, int(match.group(1))):
            continue
        shutil.rmtree(folder, ignore_errors=True)
        removed.append(folder)
    return removed


def _owner_alive(folder: Path, named_pid: int) -> bool:
    """Whether the run that made `folder` is still running. Before the owner file is written
    (the moment after the folder is made) the pid in the name decides alone."""
    import psutil

    try:
        pid_text, started_text = (folder / OWNER_FILE).read_text().split()
        pid, started = int(pid_text), float(started_text)
    except FileNotFoundError:
        pid, started = named_pid, None
    except (OSError, ValueError):
        return True  # unreadable or odd: not ours to judge
    try:
        process = psutil.Process(pid)
        if process.status() == psutil.STATUS_ZOMBIE:
            return False
        return started is None or abs(process.create_time() - started) < _SAME_START_S
    except psutil.NoSuchProcess:
        return False
    except psutil.AccessDenied:
        return True


def _owner_line() -> str:
    import psutil

    return f"{os.getpid()} {psutil.Process().create_time()!r}\n"
