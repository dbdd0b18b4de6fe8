"""Runs a command with one folder on a full file system: a small tmpfs, filled up, mounted in a
mount namespace of the command's own (inside a user namespace, so that no root is needed where
the kernel allows them). Nothing outside the command sees the mount; it goes with the command."""

import functools
import shutil
import subprocess
import tempfile

# Mount, fill (the filler's own write fails once the space is gone), then run the command.
_MOUNT_AND_FILL = (
    'mount -t tmpfs -o size=64k corvane-full "$1" && '
    '{ head -c 1048576 /dev/zero > "$1/.filler"; } 2>/dev/null; shift; exec "$@"'
)
_UNSHARE = ["unshare", "--user", "--map-root-user", "--mount"]


@functools.cache
def unavailable() -> str | None:
    """Why no full file system can be made here, or None."""
    if shutil.which("unshare") is None:
        return "needs unshare (util-linux) for a mount namespace"
    with tempfile.TemporaryDirectory() as where:
        probe = subprocess.run(
            [*_UNSHARE, "sh", "-c", 'mount -t tmpfs -o size=4k t "$0"', where],
            capture_output=True,
            text=True,
            timeout=30,
        )
    if probe.returncode != 0:
        return f"cannot mount a tmpfs in a user and mount namespace: {probe.stderr.strip()}"
    return None


def run_on_full_disk(folder, argv, **kwargs) -> subprocess.CompletedProcess:
    """Runs `argv` with `folder` (made if missing) on a full file system; subprocess.run's
    keyword arguments pass through."""
    folder.mkdir(parents=True, exist_ok=True)
    return subprocess.run(
        [*_UNSHARE, "sh", "-c", _MOUNT_AND_FILL, "sh", str(folder), *argv],
        capture_output=True,
        text=True,
        **kwargs,
    )
