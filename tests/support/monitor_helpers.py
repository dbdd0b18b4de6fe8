"""Fleet texts for the monitor tests: a valid debutanizer fleet that a test can bend one key at a time."""

from corvane_kit.demo import TAGS

TAG_LIST = list(TAGS.values())


def sensor_block(name="c4", **overrides) -> str:
    """One [[sensor]] table; an override of None leaves the key out."""
    keys = {
        "name": f'"{name}"',
        "model": '"package:debutanizer_model.json"',
        "points": "[" + ", ".join(f'"{t}"' for t in TAG_LIST) + "]",
        "types": "[0, 0, 0, 0, 0, 0, 0, 1]",
        "dead": "[1, 0, 0, 0, 0, 0, 0, 0]",
        "limit": "[1, 0, 0, 0, 0, 0, 0, 1]",
        "uplow": '["0,1", "", "", "", "", "", "", "0,1"]',
    }
    keys.update(overrides)
    return "[[sensor]]\n" + "".join(f"{k} = {v}\n" for k, v in keys.items() if v is not None)


def fleet_text(*sensors, platform='plant = "debutanizer"', defaults=None) -> str:
    defaults = (
        defaults
        if defaults is not None
        else (
            'window = "4h"\nstep = "4h"\nbaseline = ["2026-01-05 04:00:00", "2026-01-06 04:00:00"]\n'
            f'interval = 300000\ncondition = "[{TAGS["u3"]}]>=0.05"\n'
        )
    )
    return f"[platform]\n{platform}\n\n[defaults]\n{defaults}\n" + "\n".join(sensors or (sensor_block(),))


# --- processes and files of monitor runs -----------------------------------------------------
import contextlib
import csv
import os
import signal
import socket
import sys
from pathlib import Path

from corvane_kit.monitor.store import COLUMNS
from waiting import wait_until

# Child processes of a test: TensorFlow's native lines off, nothing else changed.
CHILD_ENV = {**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3"}


def cli_command(*args) -> list[str]:
    return [sys.executable, "-m", "corvane_kit", "monitor", *args]


def read_rows(folder):
    with open(folder / "windows.csv", newline="") as fh:
        reader = csv.DictReader(fh)
        assert reader.fieldnames == COLUMNS
        return list(reader)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_group(proc, grace: float = 5.0) -> None:
    """Ends a process started with start_new_session=True and everything it started."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(grace)
        except (ProcessLookupError, OSError):
            pass
        except Exception:  # noqa: BLE001 (did not stop in time)
            pass
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait(30)


def wait_until_gone(processes, within: float = 60.0) -> None:
    """Returns once every one of the given psutil processes has ended (zombies count as ended)."""
    import psutil

    def alive():
        return [p for p in processes if p.is_running() and p.status() != psutil.STATUS_ZOMBIE]

    wait_until(lambda: not alive(), within, lambda: f"processes still running: {alive()}", interval=0.1)


# The debutanizer example to just past its baseline.
EXAMPLE_FROM, EXAMPLE_TO = "2026-01-05 00:00:00", "2026-01-09 06:00:00"


def baseline_only_fleet(folder) -> Path:
    """The debutanizer example's fleet with its input limits from its 3-day baseline alone: the
    record's inputs wander past what three days show, and both sensors end in inputs alarm by
    EXAMPLE_TO (the example itself, with the network's training rows as normal data, does not)."""
    import re

    from corvane_kit.monitor.examples import write_example

    path, _, _ = write_example("debutanizer", folder)
    path.write_text(re.sub(r"^normal = .*\n", "", path.read_text(), flags=re.M))
    return path


def example_run(out, *extra, env=None, timeout=300):
    """The debutanizer example, its input limits from the baseline alone (`baseline_only_fleet`,
    written into `out`), run into `out` as its own process; the CompletedProcess."""
    import subprocess

    fleet = Path(out) / "fleet.toml"
    if not fleet.exists():
        baseline_only_fleet(out)
    return subprocess.run(
        cli_command(
            str(fleet),
            "--out",
            str(out),
            "--workers",
            "2",
            "--from",
            EXAMPLE_FROM,
            "--to",
            EXAMPLE_TO,
            *extra,
        ),
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )
