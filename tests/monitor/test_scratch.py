"""The local cluster's scratch folder: gone when its run ends, and when the run was killed, gone
with the next run once its owner has ended; never one of a live run."""

import os
import signal
import subprocess
import sys
from pathlib import Path

import psutil
import pytest

from corvane_kit.monitor.scratch import OWNER_FILE, PREFIX, remove_stale, scratch_folder

# Holds a scratch folder until its stdin closes, as a monitor run holds its own.
HOLDER = (
    "import sys\nfrom corvane_kit.monitor.scratch import scratch_folder\n"
    "with scratch_folder(sys.argv[1]) as path:\n    print(path, flush=True)\n"
    "    sys.stdin.read()\n"
)


def holder(base):
    proc = subprocess.Popen(
        [sys.executable, "-c", HOLDER, str(base)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    return proc, Path(proc.stdout.readline().strip())


def test_a_killed_runs_folder_goes_with_the_next_run_and_a_live_runs_stays(tmp_path):
    killed, left = holder(tmp_path)
    live, held = holder(tmp_path)
    try:
        (left / "dask-scratch-space" / "worker-1").mkdir(parents=True)
        (left / "dask-scratch-space" / "worker-1" / "spill").write_bytes(b"x" * 1000)
        killed.send_signal(signal.SIGKILL)
        killed.wait()
        assert left.is_dir()  # nothing removes it at the kill
        with scratch_folder(tmp_path) as mine:
            assert not left.exists() and held.is_dir() and Path(mine).is_dir()
        assert not Path(mine).exists()
    finally:
        live.stdin.close()
        live.wait(30)
    assert not held.exists()  # its owner removed it as it ended


def ended_pid() -> int:
    done = subprocess.run(
        [sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True, check=True
    )
    return int(done.stdout)


def started(pid) -> float:
    return psutil.Process(pid).create_time()


# (folder name, owner file text or None, removed): how a folder in the temp folder is judged.
@pytest.mark.parametrize(
    "name, owner, removed",
    [
        (lambda: f"{PREFIX}{ended_pid()}-abc", None, True),
        (lambda: f"{PREFIX}{ended_pid()}-abc", lambda: f"{ended_pid()} 1.0\n", True),
        # Just made: the owner file is not written yet, the pid in the name is alive.
        (lambda: f"{PREFIX}{os.getpid()}-abc", None, False),
        (lambda: f"{PREFIX}{os.getpid()}-abc", lambda: f"{os.getpid()} {started(os.getpid())!r}\n", False),
        # The pid lives on in a later process: the start time tells them apart.
        (
            lambda: f"{PREFIX}{os.getpid()}-abc",
            lambda: f"{os.getpid()} {started(os.getpid()) - 60!r}\n",
            True,
        ),
        # Not ours to judge: a name without a pid, an owner file that cannot be read.
        (lambda: f"{PREFIX}abc123", None, False),
        (lambda: f"{PREFIX}{ended_pid()}-abc", lambda: "garbage\n", False),
    ],
)
def test_a_folder_is_removed_only_when_its_owner_has_ended(tmp_path, name, owner, removed):
    folder = tmp_path / name()
    folder.mkdir()
    if owner is not None:
        (folder / OWNER_FILE).write_text(owner())
    assert remove_stale(tmp_path) == ([folder] if removed else [])
    assert folder.exists() is not removed


def test_other_things_in_the_temp_folder_are_left_alone(tmp_path):
    (tmp_path / f"{PREFIX}{ended_pid()}-file").write_text("not a folder")
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / f"{PREFIX}{ended_pid()}-link").symlink_to(tmp_path / "elsewhere")
    (tmp_path / f"other-{ended_pid()}-abc").mkdir()
    before = sorted(p.name for p in tmp_path.iterdir())
    assert remove_stale(tmp_path) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == before
