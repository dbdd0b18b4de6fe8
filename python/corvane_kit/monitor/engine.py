"""The monitor run: every sensor window as one task on a Dask cluster, results stored as they
arrive, then charts, statuses and the report."""
from __future__ import annotations

import contextlib
import logging
import math
import os
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass, field

from corvane_kit.monitor import charts
from corvane_kit.monitor.fleet import Fleet, Sensor
from corvane_kit.monitor.store import COLUMNS, FIGURES, WindowStore, holds_folder, number
from corvane_kit.monitor.worker import THREAD_ENV, evaluate_window, process_info
from corvane_kit.platform.plant import format_time, parse_time

# What one worker process holds once it has imported TensorFlow and evaluated a model (measured
# peak resident memory of a worker in the benchmark is about 0.87 GB); the default cluster keeps
# this much per worker free.
WORKER_MEMORY = 1_200_000_000


# Runs of 1 920 windows on 13 and 14 local workers stalled twice in four tries (workers idle,
# windows outstanding; cause not found yet), never on 8 or fewer: the default stays there.
MAX_DEFAULT_WORKERS = 8


def default_workers() -> int:
    """As many workers as there are cores, but no more than the available memory holds (and no
    more than MAX_DEFAULT_WORKERS)."""
    import psutil

    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    fit = int(psutil.virtual_memory().available * 0.8 // WORKER_MEMORY)
    return max(1, min(cores or 1, fit, MAX_DEFAULT_WORKERS))


@contextlib.contextmanager
def dask_client(workers: int | None = None, scheduler: str | None = None):
    """A client of an existing scheduler, or of a local cluster of single-threaded processes."""
    from distributed import Client, LocalCluster

    if scheduler:
        with Client(scheduler, timeout="30s") as client:
            yield client
        return
    import dask

    n = workers or default_workers()
    # A worker grows by about 0.25 MB per window (TensorFlow keeps some state of every network it
    # built). Pausing a worker at 80 % of its limit would stall it for good, since nothing it holds
    # can be released; past 95 % its nanny restarts it and its windows are run again.
    settings = {"distributed.worker.memory.pause": False, "distributed.worker.memory.spill": False}
    # The workers' scratch space is a folder of this run's own, removed with the cluster.
    with tempfile.TemporaryDirectory(prefix="corvane-monitor-") as scratch, \
            dask.config.set({**settings, "temporary-directory": scratch}), \
            LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                         memory_limit=WORKER_MEMORY * 2, dashboard_address=":0",
                         silence_logs=logging.ERROR, env=THREAD_ENV,
                         local_directory=scratch) as cluster, \
            Client(cluster) as client:
        yield client


@contextlib.contextmanager
def platform_addresses(fleet: Fleet):
    """The addresses the workers talk to: the fleet's platform, or an embedded one started here."""
    p = fleet.platform
    if p.plant is None:
        yield (p.ulo_ip, p.clean_ip, p.connect_timeout, p.read_timeout)
        return
    from corvane_kit.monitor.plants import load_plant
    from corvane_kit.platform import SimulatedPlatform

    with SimulatedPlatform(load_plant(p.plant)) as platform:
        cfg = platform.config_values()
        yield (cfg["_ULO_IP"], cfg["_CLEAN_IP"], p.connect_timeout, p.read_timeout)


def warm_up_workers(client, addresses) -> list[int]:
    """Every worker imports Corvane before the first window (one task pinned to each). A task, not
    `client.run`: TensorFlow started on a worker's event-loop thread has hung later windows."""
    from corvane_kit.monitor.worker import warm_up

    workers = list(client.scheduler_info()["workers"])
    return client.gather([client.submit(warm_up, *addresses, workers=[w], allow_other_workers=False,
                                        pure=False) for w in workers])


def plan(fleet: Fleet, from_ms: int, to_ms: int) -> list[tuple[Sensor, int, int]]:
    fleet.check_plan(from_ms, to_ms)        # counted before a single window is made
    return [(s, a, b) for s in fleet.sensors for a, b in s.windows(from_ms, to_ms)]


class Progress:
    """One status line: windows done (of all), failed, rate and time left."""

    def __init__(self, total: int, already: int, stream=None, width: int = 30):
        self.total, self.already, self.width = total, already, width
        self.stream = stream if stream is not None else sys.stderr
        self.tty = getattr(self.stream, "isatty", lambda: False)()
        self.done = self.failed = 0
        self.started = time.perf_counter()
        self._shown = 0.0

    def line(self) -> str:
        finished = self.already + self.done
        frac = finished / self.total if self.total else 1.0
        bar = "#" * int(frac * self.width)
        elapsed = time.perf_counter() - self.started
        rate = self.done / elapsed if elapsed > 0 else 0.0
        left = (self.total - finished) / rate if rate > 0 else math.inf
        eta = f"{left:5.0f} s left" if math.isfinite(left) else "      "
        return (f"windows [{bar:<{self.width}}] {finished}/{self.total} done, {self.failed} failed,"
                f" {rate:6.1f}/s {eta}")

    def update(self, failed: bool) -> None:
        self.done += 1
        self.failed += failed
        now = time.perf_counter()
        if now - self._shown >= (0.1 if self.tty else 10.0) or self.already + self.done == self.total:
            self._shown = now
            self.stream.write(("\r" if self.tty else "") + self.line() + ("" if self.tty else "\n"))
            self.stream.flush()

    def close(self) -> None:
        if self.tty:
            self.stream.write("\n")
            self.stream.flush()


@dataclass
class Assessment:
    """One sensor's window series with its limits, chart states and status."""

    sensor: Sensor
    rows: list[dict]
    limits: charts.Limits | None
    states: list
    status: charts.SensorStatus


def assess(sensor: Sensor, rows: list[dict]) -> Assessment:
    """Charts over a sensor's windows (in time order); sets each row's status."""
    rows = sorted(rows, key=lambda r: r["start"])
    good = [r for r in rows if r["status"] != "failed"]
    base = [r for r in good if sensor.in_baseline(parse_time(r["start"]), parse_time(r["end"]))]
    limits = charts.baseline_limits([number(r["bias"]) for r in base],
                                    [number(r["rmse"]) for r in base], sensor.chart)
    states = [None] * len(rows)
    if limits is not None:
        figures = [(None, None) if r["status"] == "failed" else (number(r["bias"]), number(r["rmse"]))
                   for r in rows]
        states = charts.run_charts([f[0] for f in figures], [f[1] for f in figures], limits,
                                   sensor.chart)
    for row, state in zip(rows, states):
        if row["status"] != "failed":
            row["status"] = "alarm" if state is not None and state.alarm else "ok"
    return Assessment(sensor, rows, limits, states, charts.sensor_status(states, limits))


@dataclass
class RunSummary:
    planned: int
    before: int
    run: int
    failed: int
    seconds: float
    workers: int
    assessments: list[Assessment] = field(default_factory=list)
    worker_peaks: dict = field(default_factory=dict)

    @property
    def rate(self) -> float:
        return self.run / self.seconds if self.seconds > 0 else 0.0


def _row(sensor: Sensor, start: int, end: int, result: dict) -> dict:
    row = {**dict.fromkeys(COLUMNS, ""), "sensor": sensor.name, "start": format_time(start),
           "end": format_time(end)}
    if "error" in result:
        return {**row, "status": "failed", "error": result["error"]}
    return {**row, **{k: result[k] for k in ("route", "samples", *FIGURES)}, "status": "ok",
            "error": ""}


def _as_text(row: dict) -> dict:
    """A fresh row in the form a read-back row has (texts), so both kinds are charted alike."""
    out = {k: "" if row.get(k) is None else row[k] for k in row}
    for k in FIGURES:
        v = out.get(k, "")
        out[k] = "" if v == "" or (isinstance(v, float) and math.isnan(v)) else format(float(v), ".8g")
    return out


@holds_folder("out")        # one run per output folder, for the whole run
def monitor(fleet: Fleet, from_ms: int, to_ms: int, out, *, workers: int | None = None,
            scheduler: str | None = None, client=None, retry_failed: bool = False,
            progress_stream=None, report: bool = True, on_row=None, addresses=None) -> RunSummary:
    """Runs every missing window of the fleet over [from, to) and writes windows.csv (and the
    report). An existing `client` is used as it is; else a cluster is opened for the run.
    `on_row(row)` is called after each stored row; `addresses` (from `platform_addresses`) reuses a
    platform that is already running."""
    store = WindowStore(out)
    store.check_fleet({s.name: s.fingerprint() for s in fleet.sensors})
    existing = store.load()
    tasks = plan(fleet, from_ms, to_ms)
    todo = [t for t in tasks if (key := (t[0].name, format_time(t[1]))) not in existing
            or (retry_failed and existing[key]["status"] == "failed")]
    progress = Progress(len(tasks), len(tasks) - len(todo), progress_stream)
    started = time.perf_counter()
    fresh: dict[tuple[str, str], dict] = {}
    peaks: dict = {}
    n_workers = 0
    try:
        with contextlib.ExitStack() as stack:
            if todo:
                if addresses is None:
                    addresses = stack.enter_context(platform_addresses(fleet))
                if client is None:
                    client = stack.enter_context(dask_client(workers, scheduler))
                n_workers = len(client.scheduler_info()["workers"])
                fresh, peaks = _run_tasks(client, todo, addresses, store, progress, on_row)
    finally:
        store.close()
        progress.close()
    seconds = time.perf_counter() - started
    merged = {**existing, **{k: _as_text(r) for k, r in fresh.items()}}
    assessments = []
    for sensor in fleet.sensors:
        assessments.append(assess(sensor, [r for (name, _), r in merged.items() if name == sensor.name]))
    # Rows of sensors no longer in the fleet stay in the file as they were.
    order = {s.name: i for i, s in enumerate(fleet.sensors)}
    rows = sorted(merged.values(), key=lambda r: (order.get(r["sensor"], len(order)), r["sensor"],
                                                  r["start"]))
    store.rewrite(rows)
    summary = RunSummary(len(tasks), len(tasks) - len(todo), len(fresh),
                         sum(r["status"] == "failed" for r in fresh.values()), seconds, n_workers,
                         assessments, peaks)
    if report:
        from corvane_kit.monitor.html import write_report

        write_report(store.folder / "report.html", fleet, summary, (from_ms, to_ms))
    return summary


def _run_tasks(client, todo, addresses, store: WindowStore, progress: Progress, on_row=None):
    from distributed import as_completed

    run = uuid.uuid4().hex[:8]
    models = {}
    for sensor, _, _ in todo:
        if sensor.model_text not in models:
            # Scattered once to every worker: a window task then carries only its request.
            models[sensor.model_text] = client.scatter(sensor.model_text, broadcast=True, hash=False)
    futures = {}
    for sensor, start, end in todo:
        fut = client.submit(evaluate_window, models[sensor.model_text], sensor.request(start, end),
                            addresses, key=f"window-{run}-{sensor.name}-{start}", pure=False)
        futures[fut] = (sensor, start, end)
    fresh = {}
    for fut in as_completed(list(futures)):
        sensor, start, end = futures.pop(fut)
        try:
            result = fut.result()
        except Exception as e:  # noqa: BLE001 (a lost or killed task is a failed window)
            result = {"error": f"{type(e).__name__}: {' '.join(str(e).split())}"[:300]}
        del fut         # the last reference: the scheduler may forget the result
        row = _row(sensor, start, end, result)
        store.append(row)
        fresh[(row["sensor"], row["start"])] = row
        progress.update(row["status"] == "failed")
        if on_row is not None:
            on_row(row)
    peaks = client.run(process_info)
    return fresh, peaks
