"""Running `corvane-kit monitor --follow` as its own process group (a kill takes its workers too,
as a machine losing the monitor would), watching its output folder grow, and stepping a living
plant's clock."""

import contextlib
import csv
import json
import os
import signal
import subprocess
import sys
import threading
import time

from waiting import wait_until


def read_windows(path):
    """windows.csv as it stands (a row being written left out)."""
    if not path.exists():
        return []
    data = path.read_bytes()
    data = data[: data.rfind(b"\n") + 1].decode()
    return [r for r in csv.DictReader(data.splitlines()) if None not in r.values()]


def read_alerts(path):
    if not path.exists():
        return []
    data = path.read_bytes()
    return [json.loads(x) for x in data[: data.rfind(b"\n") + 1].decode().splitlines()]


def step_plant(plant, clock, plant_ms: int, timeout: float = 120.0) -> None:
    """Moves the stepped `clock` of the live `plant` to `plant_ms` and returns once the plant's
    data reach that instant (its last sample at or before it), or the plant has finished (a
    trip, an error: its answers then run on with the clock)."""
    clock.advance_to(plant.wall_time_of(plant_ms))
    period_ms = plant.period_s * 1000
    last_sample = plant.start_ms + (plant_ms - plant.start_ms) // period_ms * period_ms
    wait_until(
        lambda: plant.finished.is_set() or plant.data.known_end_ms() > last_sample,
        timeout,
        lambda: f"the live plant's data at {plant.data.known_end_ms()}, not past {last_sample}",
    )


class FollowProcess:
    def __init__(self, fleet, out, log, workers=2, extra=(), scratch=None):
        self.args = [
            sys.executable,
            "-m",
            "corvane_kit",
            "monitor",
            str(fleet),
            "--follow",
            "--out",
            str(out),
            "--workers",
            str(workers),
            *extra,
        ]
        self.log, self.proc = log, None
        # A kill leaves the cluster's scratch folder behind for the next start to remove: it
        # goes into the caller's folder, where what is left can be seen.
        self.env = dict(os.environ)
        if scratch is not None:
            os.makedirs(scratch, exist_ok=True)
            self.env["TMPDIR"] = str(scratch)

    def start(self):
        with open(self.log, "a") as fh:
            self.proc = subprocess.Popen(
                self.args, stdout=fh, stderr=subprocess.STDOUT, start_new_session=True, env=self.env
            )

    def kill(self, sig=signal.SIGKILL):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, sig)
        self.proc.wait(30)
        if sig != signal.SIGKILL:
            # What is left of the group after a clean stop (nothing, normally) goes too.
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)


class Watcher:
    """Notes when each window row (as it is committed to the store) and each alert is first seen
    (time.monotonic), polling every 20 ms and reading only what changed."""

    def __init__(self, out):
        self.out = out
        self.rows, self.alerts = {}, {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def _run(self):
        from corvane_kit.monitor.store import StoreReader

        sizes = {}
        store, version = StoreReader(self.out), None
        while not self._stop.wait(0.02):
            now = time.monotonic()
            if store.version() != version:
                version = store.version()
                for sensor, start in store.select(columns=("sensor", "start")).fetchall():
                    self.rows.setdefault((sensor, start), now)
            for name, reader, into, key in (("alerts.jsonl", read_alerts, self.alerts, lambda a: a["id"]),):
                path = self.out / name
                try:
                    size = path.stat().st_size
                except FileNotFoundError:
                    continue
                if sizes.get(name) == size:
                    continue
                sizes[name] = size
                for item in reader(path):
                    into.setdefault(key(item), now)
        store.close()
