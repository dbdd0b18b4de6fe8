"""The monitor run: every sensor window as one task on a Dask cluster, results stored as they
arrive, then charts, statuses and the report."""
from __future__ import annotations

import contextlib
import logging
import math
import os
import sys
import time
import uuid
from dataclasses import dataclass, field

from corvane_kit.files import WriteFailed, writing
from corvane_kit.monitor import charts, normal_windows
from corvane_kit.monitor.fleet import Fleet, Sensor
from corvane_kit.monitor.health import input_models
from corvane_kit.monitor.scratch import scratch_folder
from corvane_kit.monitor.store import COLUMNS, FIGURES, WindowStore, holds_folder, number
from corvane_kit.monitor.worker import LOG_ENV, THREAD_ENV, evaluate_window, process_info
from corvane_kit.platform.plant import format_time, parse_time

# What one worker process holds once it has imported TensorFlow and evaluated a model (measured
# peak resident memory of a worker in the benchmark is about 0.87 GB); the default cluster keeps
# this much per worker free.
WORKER_MEMORY = 1_200_000_000

# Bounds of a run. A window is given up once the workers holding it died TRIES times (killed, out
# of memory, or past WINDOW_LIMIT; on an external cluster its scheduler's `allowed-failures`
# counts); the scheduler of an external cluster may be away for SCHEDULER_WAIT seconds; a run in
# which no window finishes for stall_limit() seconds stops.
TRIES = 3
WINDOW_LIMIT = 180.0
SCHEDULER_WAIT = 60.0
START_LIMIT = 120.0
LOG_NAME = "monitor.log"


def stall_limit(window_limit: float) -> float:
    return window_limit * TRIES + 60.0


class Stopped(Exception):
    """A stop was asked for (a signal) while the cluster was starting."""


class RunAborted(RuntimeError):
    """The run cannot go on (scheduler lost, no workers, no progress); the message is one line.
    The windows that did not run are left for a rerun."""


def default_workers() -> int:
    """As many workers as there are cores, but no more than the available memory holds."""
    import psutil

    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    fit = int(psutil.virtual_memory().available * 0.8 // WORKER_MEMORY)
    return max(1, min(cores or 1, fit))


def cluster_settings(scratch: str) -> dict:
    """Dask settings of the local cluster."""
    return {
        # A worker grows by about 0.25 MB per window (TensorFlow keeps some state of every network
        # it built). Pausing a worker at 80 % of its limit would stall it for good, since nothing
        # it holds can be released; past 95 % its nanny restarts it and its windows are run again.
        "distributed.worker.memory.pause": False, "distributed.worker.memory.spill": False,
        # The statistical profiler's thread can start a garbage collection that frees a TensorFlow
        # graph off the task thread, which has hung workers for good (see worker.harden_process).
        "distributed.worker.profile.enabled": False,
        "distributed.scheduler.allowed-failures": TRIES - 1,
        # One window at a time held by each (single-threaded) worker: a worker that dies then
        # costs a try only to the window it was running, not to one queued behind it.
        "distributed.scheduler.worker-saturation": 1.0,
        # A worker that stops answering is dropped after this long and its windows run elsewhere.
        "distributed.scheduler.worker-ttl": "60s",
        "temporary-directory": scratch,
    }


def _wait_for(predicate, limit: float, stop=None, what: str = "") -> bool:
    """Polls `predicate` until it holds (True), `limit` seconds pass (False) or a stop is asked
    (raises Stopped)."""
    deadline = time.monotonic() + limit
    while not predicate():
        if stop is not None and stop():
            raise Stopped(what)
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


@contextlib.contextmanager
def dask_client(workers: int | None = None, scheduler: str | None = None, *, log_path=None,
                stop=None, scheduler_wait: float = SCHEDULER_WAIT):
    """A client of an existing scheduler, or of a local cluster of single-threaded processes
    (every worker started before the block begins). `stop()` is polled while the cluster starts
    (Stopped is raised); `log_path` takes the local workers' stderr."""
    from distributed import Client, LocalCluster

    if scheduler:
        try:
            client = Client(scheduler, timeout=f"{scheduler_wait}s")
        except (OSError, TimeoutError) as e:
            raise RunAborted(f"no Dask scheduler answered at {scheduler} within {scheduler_wait:g} s "
                             f"({type(e).__name__}); start it or check --scheduler") from None
        with client:
            if not _wait_for(lambda: client.scheduler_info()["workers"], scheduler_wait, stop):
                raise RunAborted(f"the Dask scheduler at {scheduler} has no workers (waited "
                                 f"{scheduler_wait:g} s); start some with `dask worker {scheduler}`")
            yield client
        return
    import dask

    n = workers or default_workers()
    env = {**THREAD_ENV, **({LOG_ENV: str(log_path)} if log_path else {})}
    # The workers' scratch space is a folder of this run's own, removed with the cluster (or by
    # a later run, if this one is killed); it is their TMPDIR too, so what TensorFlow writes there
    # goes with it even when a worker is killed.
    # The cluster starts empty and grows to n workers: a stop during the start is seen at once.
    with scratch_folder() as scratch, \
            dask.config.set(cluster_settings(scratch)), \
            LocalCluster(n_workers=0, threads_per_worker=1, processes=True,
                         memory_limit=WORKER_MEMORY * 2, dashboard_address=":0",
                         silence_logs=logging.WARNING if log_path else logging.ERROR,
                         env={**env, "TMPDIR": scratch},
                         local_directory=scratch, preload=["corvane_kit.monitor.worker"]) as cluster, \
            Client(cluster) as client:
        cluster.scale(n)
        if not _wait_for(lambda: len(client.scheduler_info()["workers"]) >= n, START_LIMIT, stop):
            raise RunAborted(f"the local cluster did not start {n} worker(s) within {START_LIMIT:g} s"
                             + (f" (see {log_path})" if log_path else ""))
        yield client


class _LogFile(logging.FileHandler):
    """DIR/monitor.log: a line that cannot be written (a full disk) is said once, in one line,
    instead of a traceback for every line."""
    failed = False

    def handleError(self, record) -> None:
        error = sys.exc_info()[1]
        if isinstance(error, OSError):
            self._failed(error)
        else:
            super().handleError(record)

    def close(self) -> None:
        try:
            super().close()
        except OSError as error:        # the lines still buffered
            self._failed(error)

    def _failed(self, error: OSError) -> None:
        if not self.failed:
            self.failed = True
            print(f"corvane-kit monitor: {WriteFailed('log', self.baseFilename, error)} (Dask's "
                  "lines are lost from here on)", file=sys.stderr, flush=True)


@contextlib.contextmanager
def quiet_logs(log_path):
    """Dask's and Tornado's log lines (transient connection tracebacks among them) and warnings go
    to `log_path` for the block instead of the terminal."""
    import distributed  # noqa: F401 (its import sets up its loggers; they are taken over here)

    with writing(log_path, "log"):
        handler = _LogFile(log_path, encoding="utf-8")
    handler.setFormatter(logging.Formatter("%(asctime)s %(name)s %(levelname)s %(message)s"))
    tops = ("distributed", "tornado", "asyncio", "py.warnings", "bokeh")
    # Dask's logging set-up gives some child loggers handlers of their own: those go too, and
    # their lines reach the file through the family's top logger.
    family = [n for n in list(logging.root.manager.loggerDict) if n.split(".")[0] in tops]
    saved = []
    for name in {*tops, *family}:
        log = logging.getLogger(name)
        saved.append((log, log.handlers[:], log.propagate, log.level))
        top = name in tops
        log.handlers[:] = [handler] if top else []
        log.propagate = not top
        if top and (log.level == logging.NOTSET or log.level > logging.INFO):
            log.setLevel(logging.INFO)
    logging.captureWarnings(True)
    try:
        yield
    finally:
        logging.captureWarnings(False)
        for log, handlers, propagate, level in saved:
            log.handlers[:] = handlers
            log.propagate = propagate
            log.setLevel(level)
        handler.close()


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
    """One status line: windows done (of all), failed, rate and time left. The rate is taken from
    the first finished window on (the cluster's start is not evaluation), and the time left is
    shown only once enough windows and seconds are behind it to mean something."""

    MIN_WINDOWS, MIN_SECONDS = 10, 3.0

    def __init__(self, total: int, already: int, stream=None, width: int = 30):
        self.total, self.already, self.width = total, already, width
        self.stream = stream if stream is not None else sys.stderr
        self.tty = getattr(self.stream, "isatty", lambda: False)()
        self.done = self.failed = 0
        self.first = None
        self._shown = 0.0

    def rate(self, now: float | None = None) -> float:
        now = time.perf_counter() if now is None else now
        if self.first is None or self.done < 2 or now <= self.first:
            return 0.0
        return (self.done - 1) / (now - self.first)

    def line(self, now: float | None = None) -> str:
        now = time.perf_counter() if now is None else now
        finished = self.already + self.done
        frac = finished / self.total if self.total else 1.0
        bar = "#" * int(frac * self.width)
        rate = self.rate(now)
        settled = (self.first is not None and self.done >= self.MIN_WINDOWS
                   and now - self.first >= self.MIN_SECONDS and rate > 0)
        eta = f"{(self.total - finished) / rate:5.0f} s left" if settled else "      "
        return (f"windows [{bar:<{self.width}}] {finished}/{self.total} done, {self.failed} failed,"
                f" {rate:6.1f}/s {eta}")

    def update(self, failed: bool) -> None:
        now = time.perf_counter()
        if self.first is None:
            self.first = now
        self.done += 1
        self.failed += failed
        if now - self._shown >= (0.1 if self.tty else 10.0) or self.already + self.done == self.total:
            self._shown = now
            self.stream.write(("\r" if self.tty else "") + self.line(now) + ("" if self.tty else "\n"))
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


def range_test_input(row: dict) -> tuple[str, float]:
    """The input the range test reads and by how many training ranges it lies out ("", 0.0 when
    every input lies inside): the one furthest outside both the training range and what the
    normal data reached (`beyond_normal`; rows of older runs without it: the training range)."""
    text = (row["beyond_normal"] if "beyond_normal" in row else row.get("furthest", "")) or ""
    tag, _, value = text.rpartition(" ")
    try:
        return (tag, float(value)) if tag else ("", 0.0)
    except ValueError:
        return "", 0.0


def _episode_contributors(rows: list[dict], range_out: float = 0.0) -> tuple[str, ...]:
    """Inputs that lay beyond `range_out` training ranges first (where the network extrapolates;
    most windows first), then the tags most often among the windows' contributors, weighted by
    rank (first counts most)."""
    outside: dict[str, int] = {}
    score: dict[str, float] = {}
    for r in rows:
        tag, beyond = range_test_input(r)
        if tag and range_out > 0 and beyond > range_out:
            outside[tag] = outside.get(tag, 0) + 1
        for rank, tag in enumerate(t for t in r.get("contributors", "").split(";") if t):
            score[tag] = score.get(tag, 0.0) + 1.0 / (rank + 1)
    first = sorted(outside, key=lambda t: -outside[t])
    rest = sorted((t for t in score if t not in outside), key=lambda t: -score[t])
    return tuple((first + rest)[:3])


def assess(sensor: Sensor, rows: list[dict], normal=None) -> Assessment:
    """Charts over a sensor's windows (in time order); sets each row's status and alarm kind.
    `normal` (a normal_windows.NormalFigures) is pooled with the baseline for the residual limits.
    A pure function of the rows: cheap enough to call again after every new window."""
    rows = sorted(rows, key=lambda r: r["start"])
    spans = [(parse_time(r["start"]), parse_time(r["end"])) for r in rows]
    in_base = [sensor.in_baseline(a, b) for a, b in spans]
    good = [_has_figures(r) for r in rows]
    base = [r for r, g, b in zip(rows, good, in_base) if g and b]
    limits = charts.baseline_limits([number(r["bias"]) for r in base],
                                    [number(r["rmse"]) for r in base], sensor.chart, normal)
    states = [None] * len(rows)
    if limits is not None:
        states = charts.run_charts([number(r["bias"]) if g else None for r, g in zip(rows, good)],
                                   [number(r["rmse"]) if g else None for r, g in zip(rows, good)],
                                   limits, sensor.chart)
    col = {k: [number(r.get(k, "")) if g else math.nan for r, g in zip(rows, good)]
           for k in ("t2", "t2_limit", "q", "q_limit")}
    beyond = [range_test_input(r)[1] if g else math.nan for r, g in zip(rows, good)]
    inputs = charts.input_states(col["t2"], col["t2_limit"], col["q"], col["q_limit"], sensor.chart,
                                 beyond)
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
                                 _episode_contributors(rows[a:b + 1], sensor.chart.range_out)
                                 if kind == "inputs" else (),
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
    # Failed windows among all planned ones (earlier runs' included); the signal that stopped the
    # run, if one did, and the windows it left without a row.
    failed_total: int = 0
    stopped: int | None = None
    not_run: int = 0
    # The residual limits' normal data: figures by sensor, and the seconds spent evaluating the
    # windows of it that were not cached (part of `seconds`).
    normal: dict = field(default_factory=dict)
    normal_seconds: float = 0.0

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
    keys = ("route", "samples", *FIGURES, "contributors", "furthest", "beyond_normal")
    return {**row, **{k: result[k] for k in keys if k in result}, "status": "ok", "error": ""}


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
            progress_stream=None, report: bool = True, on_row=None, addresses=None, stop=None,
            log_path=None, window_limit: float = WINDOW_LIMIT,
            scheduler_wait: float = SCHEDULER_WAIT, inputs: dict | None = None,
            normal: dict | None = None) -> RunSummary:
    """Runs every missing window of the fleet over [from, to) and writes windows.csv (and the
    report). An existing `client` is used as it is; else a cluster is opened for the run.
    `on_row(row)` is called after each stored row; `addresses` (from `platform_addresses`) reuses a
    platform that is already running. `stop()` is polled throughout: when it gives a signal number
    the run ends at once, keeping the rows so far (summary.stopped). `log_path` takes Dask's log
    lines and the local workers' stderr. `inputs` (from `health.input_models`) reuses the sensors'
    input models of an earlier run; `normal` (from `normal_windows.evaluate`) the sensors' normal
    figures for the residual limits (else they come from the folder's cache or are evaluated and
    cached there). RunAborted says why a run could not go on."""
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
    stopped = None
    where = normal_windows.platform_key(fleet)
    normal = dict(normal) if normal is not None else normal_windows.cached(fleet.sensors, store.folder,
                                                                          where)
    need = [s for s in fleet.sensors if s.inputs.normal and s.name not in normal]
    normal_seconds = 0.0
    try:
        with contextlib.ExitStack() as stack:
            if todo or need:
                if stop is not None and stop():
                    raise Stopped("before the run")
                if log_path is not None:
                    stack.enter_context(quiet_logs(log_path))
                if addresses is None:
                    addresses = stack.enter_context(platform_addresses(fleet))
                if stop is not None and stop():
                    raise Stopped("before the cluster")
                if client is None:
                    client = stack.enter_context(dask_client(
                        workers, scheduler, log_path=log_path, stop=stop,
                        scheduler_wait=scheduler_wait))
                n_workers = len(client.scheduler_info()["workers"])
                if need:
                    t0 = time.perf_counter()
                    normal.update(normal_windows.evaluate(
                        need, client, addresses, store.folder, where, stream=progress.stream,
                        stop=stop, window_limit=window_limit))
                    normal_seconds = time.perf_counter() - t0
                if inputs is None:
                    inputs = input_models({t[0] for t in todo}, addresses)
                fresh, peaks = _run_tasks(client, todo, addresses, store, progress, on_row, stop=stop,
                                          window_limit=window_limit, scheduler_wait=scheduler_wait,
                                          inputs=inputs)
    except Stopped:
        pass
    finally:
        store.close()
        progress.close()
    if stop is not None:
        stopped = stop() or None
    seconds = time.perf_counter() - started
    merged = {**existing, **{k: _as_text(r) for k, r in fresh.items()}}
    planned = {(s.name, format_time(a)) for s, a, _ in tasks}
    summary = RunSummary(len(tasks), len(tasks) - len(todo), len(fresh),
                         sum(r["status"] == "failed" for r in fresh.values()), seconds, n_workers,
                         [], peaks, stopped=stopped, not_run=len(planned - merged.keys()),
                         normal=normal, normal_seconds=normal_seconds)
    summary.failed_total = sum(merged[k]["status"] == "failed" for k in planned if k in merged)
    if stopped:
        # The rows so far are in the file already; charts and the report wait for a whole run.
        return summary
    assessments = summary.assessments
    for sensor in fleet.sensors:
        assessments.append(assess(sensor, [r for (name, _), r in merged.items() if name == sensor.name],
                                  normal.get(sensor.name)))
    # Rows of sensors no longer in the fleet stay in the file as they were.
    order = {s.name: i for i, s in enumerate(fleet.sensors)}
    rows = sorted(merged.values(), key=lambda r: (order.get(r["sensor"], len(order)), r["sensor"],
                                                  r["start"]))
    store.rewrite(rows)
    if report:
        from corvane_kit.monitor.html import write_report

        write_report(store.folder / "report.html", fleet, summary, (from_ms, to_ms))
    return summary


# A window whose task the cluster cancelled or lost (scheduler restarted, its result gone with a
# worker) is submitted again; this many times, and it is recorded failed.
LOST_LIMIT = 5


def _outcome(fut, window_limit: float) -> dict | None:
    """A finished task's result, a failed window for a task that erred, or None for a task the
    cluster cancelled or whose result could not be fetched (to be submitted again)."""
    from distributed import KilledWorker

    try:
        if fut.status == "finished":
            return fut.result(timeout=window_limit)
        if fut.status == "error":
            exc = fut.exception(timeout=window_limit)
            if isinstance(exc, KilledWorker):
                return {"error": f"KilledWorker: the worker running it died {TRIES} times (killed, out "
                                 f"of memory, or past the {window_limit:g} s limit of a window)"}
            return {"error": f"{type(exc).__name__}: {' '.join(str(exc).split())}"[:300]}
    except Exception:  # noqa: BLE001 (cancelled, lost or timed out while fetched: run it again)
        return None
    return None


def _run_tasks(client, todo, addresses, store: WindowStore, progress: Progress, on_row=None, *,
               stop=None, window_limit: float = WINDOW_LIMIT, scheduler_wait: float = SCHEDULER_WAIT,
               inputs=None):
    """Submits every window and stores each result as it comes. No wait is unbounded: results are
    awaited a quarter second at a time (a stop is seen at once), a lost scheduler is waited for
    `scheduler_wait` seconds, and a run in which nothing finishes for `stall_limit` stops."""
    import queue

    run = uuid.uuid4().hex[:8]
    arrived: queue.Queue = queue.Queue()
    live: dict = {}                  # task key -> (window index, future)
    lost = [0] * len(todo)

    def submit(i: int) -> None:
        sensor, start, end = todo[i]
        # The model document and the sensor's model of normal inputs (a few KB) travel with each
        # task: a worker that joins later (a replacement) needs nothing else.
        fut = client.submit(evaluate_window, sensor.model_text, sensor.request(start, end), addresses,
                            window_limit, (inputs or {}).get(sensor.name),
                            key=f"window-{run}-{i}-{lost[i]}", pure=False)
        live[fut.key] = (i, fut)
        fut.add_done_callback(lambda f: arrived.put(f.key))

    def connected() -> bool:
        return client.status == "running"

    def scheduler_lost() -> RunAborted:
        return RunAborted(f"lost the Dask scheduler ({client.scheduler.address if client.scheduler else '?'}) "
                          f"and it did not come back within {scheduler_wait:g} s; "
                          f"{len({i for i, _ in live.values()} | set(again))} window(s) not run "
                          "(run the same command again to do them)")

    fresh: dict = {}
    again: list[int] = []
    quiet_for = stall_limit(window_limit)
    try:
        for i in range(len(todo)):
            submit(i)
        last = time.monotonic()
        while live or again:
            if stop is not None and stop():
                break
            if again:
                if not _wait_for(connected, scheduler_wait, stop):
                    raise scheduler_lost()
                for i in again:
                    submit(i)
                again = []
                last = time.monotonic()
            try:
                key = arrived.get(timeout=0.25)
            except queue.Empty:
                if not connected():
                    if not _wait_for(connected, scheduler_wait, stop):
                        raise scheduler_lost()
                    last = time.monotonic()
                elif time.monotonic() - last > quiet_for:
                    raise RunAborted(f"no window finished in {quiet_for:g} s with {len(live)} "
                                     f"outstanding (see the log); run the same command again to "
                                     "do them") from None
                continue
            entry = live.pop(key, None)
            if entry is None:
                continue
            i, fut = entry
            result = _outcome(fut, window_limit)
            del fut, entry       # the last reference: the scheduler may forget the task
            if result is None:
                lost[i] += 1
                if lost[i] < LOST_LIMIT:
                    again.append(i)
                    continue
                result = {"error": f"the cluster lost this window's task {lost[i]} times"}
            sensor, start, end = todo[i]
            row = _row(sensor, start, end, result)
            store.append(row)
            fresh[(row["sensor"], row["start"])] = row
            progress.update(row["status"] == "failed")
            last = time.monotonic()
            if on_row is not None:
                on_row(row)
    except Stopped:
        pass
    finally:
        live.clear()
    stopping = stop is not None and stop()
    return fresh, ({} if stopping else _worker_peaks(client))


def _worker_peaks(client, limit: float = 30.0) -> dict:
    """process_info of every worker, or {} when the workers do not answer within `limit`."""
    import threading

    box: dict = {}

    def ask():
        try:
            box.update(client.run(process_info, on_error="return"))
        except Exception:  # noqa: BLE001 (the figures are for benchmarks only)
            pass
    thread = threading.Thread(target=ask, daemon=True)
    thread.start()
    thread.join(limit)
    return {k: v for k, v in box.items() if isinstance(v, dict)}
