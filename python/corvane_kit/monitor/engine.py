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
from corvane_kit.monitor.health import input_models
from corvane_kit.monitor.store import COLUMNS, FIGURES, WindowStore, number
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


@dataclass(frozen=True)
class Episode:
    """A run of windows in alarm of one kind: indices into the assessment's rows, the span from
    the start of the first window to the end of the last, and (inputs) the contributing tags."""

    kind: str                 # "residual" or "inputs"
    first: int
    last: int
    start: str
    end: str
    contributors: tuple[str, ...] = ()
    in_baseline: bool = False


@dataclass
class Assessment:
    """One sensor's window series with its limits, chart states, alarm episodes and status."""

    sensor: Sensor
    rows: list[dict]
    limits: charts.Limits | None
    states: list
    status: charts.SensorStatus
    input_states: list = field(default_factory=list)
    episodes: list[Episode] = field(default_factory=list)

    def count(self, status: str) -> int:
        return sum(r["status"] == status for r in self.rows)

    def alarm_windows(self, kind: str) -> int:
        return sum(kind in r["alarm_kind"].split("+") for r in self.rows)


def _has_figures(row: dict) -> bool:
    return row["status"] not in ("failed", "no-data")


def _episode_contributors(rows: list[dict]) -> tuple[str, ...]:
    """Tags most often among the windows' contributors, weighted by rank (first counts most)."""
    score: dict[str, float] = {}
    for r in rows:
        for rank, tag in enumerate(t for t in r.get("contributors", "").split(";") if t):
            score[tag] = score.get(tag, 0.0) + 1.0 / (rank + 1)
    return tuple(sorted(score, key=lambda t: -score[t])[:3])


def assess(sensor: Sensor, rows: list[dict]) -> Assessment:
    """Charts over a sensor's windows (in time order); sets each row's status and alarm kind.
    A pure function of the rows: cheap enough to call again after every new window."""
    rows = sorted(rows, key=lambda r: r["start"])
    spans = [(parse_time(r["start"]), parse_time(r["end"])) for r in rows]
    in_base = [sensor.in_baseline(a, b) for a, b in spans]
    good = [_has_figures(r) for r in rows]
    base = [r for r, g, b in zip(rows, good, in_base) if g and b]
    limits = charts.baseline_limits([number(r["bias"]) for r in base],
                                    [number(r["rmse"]) for r in base], sensor.chart)
    states = [None] * len(rows)
    if limits is not None:
        states = charts.run_charts([number(r["bias"]) if g else None for r, g in zip(rows, good)],
                                   [number(r["rmse"]) if g else None for r, g in zip(rows, good)],
                                   limits, sensor.chart)
    col = {k: [number(r.get(k, "")) if g else math.nan for r, g in zip(rows, good)]
           for k in ("t2", "t2_limit", "q", "q_limit")}
    inputs = charts.input_states(col["t2"], col["t2_limit"], col["q"], col["q_limit"], sensor.chart)
    input_alarm = [None if st is None else st.alarm for st in inputs]
    for row, g, st, ia in zip(rows, good, states, input_alarm):
        if not g:
            row["alarm_kind"] = ""
            continue
        kinds = (["residual"] if st is not None and st.alarm else []) + (["inputs"] if ia else [])
        row["alarm_kind"] = "+".join(kinds)
        row["status"] = "alarm" if kinds else "ok"
    found = []
    for kind, flags in (("residual", [None if st is None else st.alarm for st in states]),
                        ("inputs", input_alarm)):
        for a, b in charts.episodes(flags):
            found.append(Episode(kind, a, b, rows[a]["start"], rows[b]["end"],
                                 _episode_contributors(rows[a:b + 1]) if kind == "inputs" else (),
                                 in_base[a]))
    found.sort(key=lambda e: (e.first, e.kind))
    status = charts.sensor_status(states, limits,
                                  input_alarm if any(i is not None for i in input_alarm) else None,
                                  [not b and spans[i][0] >= sensor.baseline[1]
                                   for i, b in enumerate(in_base)],
                                  [r["status"] == "no-data" for r in rows])
    return Assessment(sensor, rows, limits, states, status, inputs, found)


def requested_windows(fleet: Fleet, from_ms: int, to_ms: int) -> int:
    """How many windows of the fleet lie inside [from, to) (the baseline's aside)."""
    return sum(1 for s in fleet.sensors for a, b in s.windows(from_ms, to_ms)
               if from_ms <= a and b <= to_ms)


def all_no_data(assessments, from_ms: int, to_ms: int) -> bool:
    """True when every window inside [from, to) of every sensor is no-data."""
    inside = [r for a in assessments for r in a.rows
              if from_ms <= parse_time(r["start"]) and parse_time(r["end"]) <= to_ms]
    return bool(inside) and all(r["status"] == "no-data" for r in inside)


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
    if "no_data" in result:
        return {**row, "status": "no-data", "error": result["no_data"]}
    keys = ("route", "samples", *FIGURES, "contributors", "furthest")
    return {**row, **{k: result[k] for k in keys if k in result}, "status": "ok", "error": ""}


def _as_text(row: dict) -> dict:
    """A fresh row in the form a read-back row has (texts), so both kinds are charted alike."""
    out = {k: "" if row.get(k) is None else row[k] for k in row}
    for k in FIGURES:
        v = out.get(k, "")
        out[k] = "" if v == "" or (isinstance(v, float) and math.isnan(v)) else format(float(v), ".8g")
    return out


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
                inputs = input_models({t[0] for t in todo}, addresses)
                fresh, peaks = _run_tasks(client, todo, addresses, store, progress, on_row, inputs)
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


def _run_tasks(client, todo, addresses, store: WindowStore, progress: Progress, on_row=None,
               inputs=None):
    from distributed import as_completed

    run = uuid.uuid4().hex[:8]
    models = {}
    for sensor, _, _ in todo:
        if sensor.model_text not in models:
            # Scattered once to every worker: a window task then carries only its request.
            models[sensor.model_text] = client.scatter(sensor.model_text, broadcast=True, hash=False)
    inputs = {name: client.scatter(m, broadcast=True, hash=False) if m else None
              for name, m in (inputs or {}).items()}
    futures = {}
    for sensor, start, end in todo:
        fut = client.submit(evaluate_window, models[sensor.model_text], sensor.request(start, end),
                            addresses, inputs.get(sensor.name),
                            key=f"window-{run}-{sensor.name}-{start}", pure=False)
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
