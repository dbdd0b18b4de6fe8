"""The monitor run: every sensor window as one task on a Dask cluster, results stored as they
arrive, then charts, statuses and the report."""

from __future__ import annotations

import contextlib
import itertools
import logging
import os
import sys
import time
from dataclasses import dataclass, field

from corvane_kit.files import WriteFailed, writing
from corvane_kit.monitor import normal_windows
from corvane_kit.monitor.assessment import (
    Standing,
    assess,  # noqa: F401 (their old home)
    assess_stored,
)
from corvane_kit.monitor.bounds import DEFAULT_BATCH, SCHEDULER_WAIT, TRIES, WINDOW_LIMIT, stall_limit
from corvane_kit.monitor.fleet import Fleet, Sensor
from corvane_kit.monitor.health import input_models
from corvane_kit.monitor.scratch import scratch_folder
from corvane_kit.monitor.store import COLUMNS, FIGURES, WindowStore, holds_folder
from corvane_kit.monitor.summaries import summarize_fleet
from corvane_kit.monitor.worker import LOG_ENV, THREAD_ENV, process_info
from corvane_kit.vocabulary import format_time, parse_time

# What one worker process holds once it has imported TensorFlow and evaluated a model, with room
# to spare (bench/bench_monitor.py prints a worker's peak); the default cluster keeps this
# much per worker free.
WORKER_MEMORY = 1_200_000_000
# The same for a worker whose sensors all take the native route (it never imports TensorFlow).
NATIVE_WORKER_MEMORY = 150_000_000

# How long a local cluster may take to start (the run's other bounds: `bounds`).
START_LIMIT = 120.0
LOG_NAME = "monitor.log"


class Stopped(Exception):
    """A stop was asked for (a signal) while the cluster was starting."""


class RunAborted(RuntimeError):
    """The run cannot go on (scheduler lost, no workers, no progress); the message is one line.
    The windows that did not run are left for a rerun."""


def default_workers(tensorflow: bool = True) -> int:
    """As many workers as there are cores, but no more than the available memory holds, each
    taking what a worker of its route holds (`tensorflow`: some sensor needs the TensorFlow
    route)."""
    import psutil

    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    each = WORKER_MEMORY if tensorflow else NATIVE_WORKER_MEMORY
    fit = int(psutil.virtual_memory().available * 0.8 // each)
    return max(1, min(cores or 1, fit))


def cluster_settings(scratch: str) -> dict:
    """Dask settings of the local cluster."""
    return {
        # A worker grows a little with every window (TensorFlow keeps some state of every network
        # it built). Pausing a worker at 80 % of its limit would stall it for good, since nothing
        # it holds can be released; past 95 % its nanny restarts it and its windows are run again.
        "distributed.worker.memory.pause": False,
        "distributed.worker.memory.spill": False,
        # The statistical profiler's thread can start a garbage collection that frees a TensorFlow
        # graph off the task thread, which hangs the worker for good (see worker.harden_process).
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
def dask_client(
    workers: int | None = None,
    scheduler: str | None = None,
    *,
    log_path=None,
    stop=None,
    scheduler_wait: float = SCHEDULER_WAIT,
    tensorflow: bool = True,
):
    """A client of an existing scheduler, or of a local cluster of single-threaded processes
    (every worker started before the block begins). `stop()` is polled while the cluster starts
    (Stopped is raised); `log_path` takes the local workers' stderr; without `workers` the
    cluster is sized for workers of the TensorFlow route or (`tensorflow` False) the native one."""
    from distributed import Client, LocalCluster

    if scheduler:
        try:
            client = Client(scheduler, timeout=f"{scheduler_wait}s")
        except (OSError, TimeoutError) as e:
            raise RunAborted(
                f"no Dask scheduler answered at {scheduler} within {scheduler_wait:g} s "
                f"({type(e).__name__}); start it or check --scheduler"
            ) from None
        with client:
            if not _wait_for(lambda: client.scheduler_info()["workers"], scheduler_wait, stop):
                raise RunAborted(
                    f"the Dask scheduler at {scheduler} has no workers (waited "
                    f"{scheduler_wait:g} s); start some with `dask worker {scheduler}`"
                )
            yield client
        return
    import dask

    n = workers or default_workers(tensorflow)
    env = {**THREAD_ENV, **({LOG_ENV: str(log_path)} if log_path else {})}
    # The workers' scratch space is a folder of this run's own, removed with the cluster (or by
    # a later run, if this one is killed); it is their TMPDIR too, so what TensorFlow writes there
    # goes with it even when a worker is killed.
    # The cluster starts empty and grows to n workers: a stop during the start is seen at once.
    with (
        scratch_folder() as scratch,
        dask.config.set(cluster_settings(scratch)),
        LocalCluster(
            n_workers=0,
            threads_per_worker=1,
            processes=True,
            memory_limit=WORKER_MEMORY * 2,
            dashboard_address="127.0.0.1:0",
            silence_logs=logging.WARNING if log_path else logging.ERROR,
            env={**env, "TMPDIR": scratch},
            local_directory=scratch,
            preload=["corvane_kit.monitor.worker"],
        ) as cluster,
        Client(cluster) as client,
    ):
        cluster.scale(n)
        if not _wait_for(lambda: len(client.scheduler_info()["workers"]) >= n, START_LIMIT, stop):
            raise RunAborted(
                f"the local cluster did not start {n} worker(s) within {START_LIMIT:g} s"
                + (f" (see {log_path})" if log_path else "")
            )
        print(f"Dask dashboard: {cluster.dashboard_link}", file=sys.stderr, flush=True)
        yield client


class _LogFile(logging.FileHandler):
    """DIR/monitor.log: a line that cannot be written (a full disk) is said once, in one line,
    instead of a traceback for every line."""

    failed = False

    def handleError(self, record) -> None:  # noqa: N802 (logging.Handler's own name)
        error = sys.exc_info()[1]
        if isinstance(error, OSError):
            self._failed(error)
        else:
            super().handleError(record)

    def close(self) -> None:
        try:
            super().close()
        except OSError as error:  # the lines still buffered
            self._failed(error)

    def _failed(self, error: OSError) -> None:
        if not self.failed:
            self.failed = True
            print(
                f"corvane-kit monitor: {WriteFailed('log', self.baseFilename, error)} (Dask's "
                "lines are lost from here on)",
                file=sys.stderr,
                flush=True,
            )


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
    return client.gather(
        [
            client.submit(warm_up, *addresses, workers=[w], allow_other_workers=False, pure=False)
            for w in workers
        ]
    )


def plan(fleet: Fleet, from_ms: int, to_ms: int) -> list[tuple[Sensor, int, int]]:
    fleet.check_plan(from_ms, to_ms)  # counted before a single window is made
    return [(s, a, b) for s in fleet.sensors for a, b in s.windows(from_ms, to_ms)]


def _grid_runs(sensor: Sensor, from_ms: int, to_ms: int) -> list[range]:
    """The grid steps `Sensor.windows` gives, as one or two runs in time order."""
    runs = sorted(
        (r for r in (sensor._grid(from_ms, to_ms), sensor._grid(*sensor.baseline)) if r),
        key=lambda r: r.start,
    )
    if len(runs) == 2 and runs[1].start <= runs[0].stop:
        runs = [range(runs[0].start, max(runs[0].stop, runs[1].stop))]
    return runs


def sensor_windows(sensor: Sensor, from_ms: int, to_ms: int):
    """The windows `Sensor.windows` gives, made one at a time."""
    anchor = sensor.baseline[0]
    for run in _grid_runs(sensor, from_ms, to_ms):
        for k in run:
            yield anchor + k * sensor.step_ms, anchor + k * sensor.step_ms + sensor.window_ms


def missing_runs(store, fleet: Fleet, from_ms: int, to_ms: int) -> dict[str, list[range]] | None:
    """Per sensor, the runs of grid steps of the plan that have no row, told by each sensor's
    kept chart state (its first and last window and the holes between stored ones) without
    reading a row or walking the plan: a resumed run, or a follow batch, costs its new windows
    however long the history. None where a state is not current (rows not assessed yet, or
    rows the state was not made from)."""
    out: dict[str, list[range]] = {}
    for s in fleet.sensors:
        runs = _grid_runs(s, from_ms, to_ms)
        state = _current_state(store, s)
        if state is None:
            return None
        if not state["n"]:
            out[s.name] = runs
            continue
        anchor, step = s.baseline[0], s.step_ms

        def k(text: str, anchor: int = anchor, step: int = step) -> int:
            return (parse_time(text) - anchor) // step

        first, last = k(state["first_start"]), k(state["last_start"])
        # Missing: before the first stored window, after the last, and strictly inside a hole.
        gaps = [(-(2**62), first), (last + 1, 2**62)] + [(k(a) + 1, k(b)) for a, b in state["holes"]]
        pieces = []
        for run in runs:
            for lo, hi in gaps:
                piece = range(max(run.start, lo), min(run.stop, hi))
                if len(piece):
                    pieces.append(piece)
        out[s.name] = sorted(pieces, key=lambda r: r.start)
    return out


def _current_state(store, sensor: Sensor) -> dict | None:
    """The sensor's kept chart state where it was made from every stored row, else None."""
    from corvane_kit.monitor.assessment import STATE_VERSION

    state = store.chart_state(sensor.name)
    if not isinstance(state, dict) or state.get("version") != STATE_VERSION:
        return None
    if store.unassessed(sensor.name)[1] or store.row_count(sensor.name) != state["n"]:
        return None
    return state


def _failed_in_plan(store, fleet: Fleet, from_ms: int, to_ms: int) -> int:
    """Failed rows of the planned windows, through the index of the windows without figures.
    Where a sensor's state is current and the plan covers most of its stored span, its failed
    rows less those outside the plan: a resumed run over the whole history counts the few
    windows it leaves out, not the history's."""
    n = 0
    for s in fleet.sensors:
        runs = [
            (
                format_time(s.baseline[0] + r.start * s.step_ms),
                format_time(s.baseline[0] + (r.stop - 1) * s.step_ms),
            )
            for r in _grid_runs(s, from_ms, to_ms)
        ]
        state = _current_state(store, s)
        if state is None or not state["n"] or not _mostly_inside(state, runs):
            n += sum(_failed_between(store, s, a, b, True) for a, b in runs)
            continue
        # Outside the runs: before the first, between two, after the last.
        outside = [("", runs[0][0]), *((a[1], b[0]) for a, b in itertools.pairwise(runs)), (runs[-1][1], "~")]
        n += state["counts"].get("failed", 0)
        n -= sum(_failed_between(store, s, a, b, False) for a, b in outside)
    return n


def _mostly_inside(state: dict, runs: list[tuple[str, str]]) -> bool:
    """Whether the runs (first and last start of each) cover more of the sensor's stored span
    than they leave out."""
    first, last = parse_time(state["first_start"]), parse_time(state["last_start"])
    inside = sum(max(0, min(parse_time(b), last) - max(parse_time(a), first)) for a, b in runs)
    return inside > (last - first) - inside


def _failed_between(store, sensor: Sensor, lo: str, hi: str, inclusive: bool) -> int:
    where = "start BETWEEN ? AND ?" if inclusive else "start > ? AND start < ?"
    return store.db.execute(
        "SELECT count(*) FROM windows INDEXED BY windows_problems WHERE sensor = ? AND "
        f"status IN ('failed', 'no-data') AND status = 'failed' AND {where}",
        (sensor.name, lo, hi),
    ).fetchone()[0]


# Planned windows looked up in the store together: one range of its key read per chunk.
STATUS_CHUNK = 4096


def plan_statuses(store, fleet: Fleet, from_ms: int, to_ms: int, chunk: int = STATUS_CHUNK):
    """The windows of `lazy_plan`, each with its stored status (None: no row), looked up a chunk
    of a sensor's windows at a time: as much memory for a plan of a million windows as for one
    chunk, and no cursor left open while the caller writes to the store."""
    fleet.check_plan(from_ms, to_ms)
    for s in fleet.sensors:
        windows = sensor_windows(s, from_ms, to_ms)
        while piece := list(itertools.islice(windows, chunk)):
            starts = [format_time(a) for a, _ in piece]
            found = dict(
                store.db.execute(
                    "SELECT start, status FROM windows WHERE sensor = ? AND start BETWEEN ? AND ?",
                    (s.name, starts[0], starts[-1]),
                )
            )
            for (a, b), start in zip(piece, starts, strict=True):
                yield s, a, b, found.get(start)


def lazy_plan(fleet: Fleet, from_ms: int, to_ms: int):
    """The windows of `plan`, made as they are read (a plan of a million windows is never held)."""
    fleet.check_plan(from_ms, to_ms)
    for s in fleet.sensors:
        for a, b in sensor_windows(s, from_ms, to_ms):
            yield s, a, b


def native_routes(sensors, evaluator: str = "native") -> dict:
    """Sensor name -> the line why the native evaluator refuses its document (those go through
    clean_main); sensors it takes are not listed. `evaluator` "tensorflow" lists every sensor."""
    from corvane_kit.monitor.batch import refusal

    if evaluator not in ("native", "tensorflow"):
        raise ValueError(f"evaluator must be 'native' or 'tensorflow', not {evaluator!r}")
    if evaluator == "tensorflow":
        return {s.name: "the TensorFlow route was asked for" for s in sensors}

    verdicts: dict = {}
    out = {}
    for s in sensors:
        if s.model_text not in verdicts:
            verdicts[s.model_text] = refusal(s.model_text)
        if verdicts[s.model_text] is not None:
            out[s.name] = verdicts[s.model_text]
    return out


class Progress:
    """One status line: windows done (of all), failed, rate and time left. The rate is taken from
    the first finished window on (the cluster's start is not evaluation), and the time left is
    shown only once enough windows and seconds are behind it to mean something."""

    MIN_WINDOWS, MIN_SECONDS = 10, 3.0

    def __init__(self, total: int, already: int, stream=None, width: int = 30, label: str = "windows"):
        self.total, self.already, self.width, self.label = total, already, width, label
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
        settled = (
            self.first is not None
            and self.done >= self.MIN_WINDOWS
            and now - self.first >= self.MIN_SECONDS
            and rate > 0
        )
        eta = f"{(self.total - finished) / rate:5.0f} s left" if settled else "      "
        return (
            f"{self.label} [{bar:<{self.width}}] {finished}/{self.total} done, {self.failed} failed,"
            f" {rate:6.1f}/s {eta}"
        )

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


def requested_windows(fleet: Fleet, from_ms: int, to_ms: int) -> int:
    """How many windows of the fleet lie inside [from, to) (the baseline's aside)."""
    return sum(1 for s in fleet.sensors for a, b in s.windows(from_ms, to_ms) if from_ms <= a and b <= to_ms)


def all_no_data(sensors, from_ms: int, to_ms: int) -> bool:
    """True when every window inside [from, to) of every sensor (their summaries) is no-data."""
    found = [s.source.inside(format_time(from_ms), format_time(to_ms)) for s in sensors]
    return any(any_row for any_row, _ in found) and not any(other for _, other in found)


@dataclass
class RunSummary:
    planned: int
    before: int
    run: int
    failed: int
    seconds: float
    workers: int
    # Each sensor's summary at the run's end (assessment.Standing): no row of the history.
    sensors: list[Standing] = field(default_factory=list)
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
    # Sensors whose documents the native evaluator refused, with its line: evaluated through
    # Corvane.clean_main (TensorFlow) instead.
    tensorflow_route: dict = field(default_factory=dict)

    @property
    def rate(self) -> float:
        return self.run / self.seconds if self.seconds > 0 else 0.0

    def close(self) -> None:
        """Lets go of the store the sensors' summaries read (they open it again if read on)."""
        for s in self.sensors:
            close = getattr(s.source, "close", None)
            if close is not None:
                close()


def _row(sensor: Sensor, start: int, end: int, result: dict) -> dict:
    row = {
        **dict.fromkeys(COLUMNS, ""),
        "sensor": sensor.name,
        "start": format_time(start),
        "end": format_time(end),
    }
    if "error" in result:
        return {**row, "status": "failed", "error": result["error"]}
    if "no_data" in result:
        return {**row, "status": "no-data", "error": result["no_data"]}
    keys = ("route", "samples", *FIGURES, "contributors", "furthest", "beyond_normal", "inputs_alarm_at")
    return {**row, **{k: result[k] for k in keys if k in result}, "status": "ok", "error": ""}


@holds_folder("out")  # one run per output folder, for the whole run
def monitor(
    fleet: Fleet,
    from_ms: int,
    to_ms: int,
    out,
    *,
    workers: int | None = None,
    scheduler: str | None = None,
    client=None,
    retry_failed: bool = False,
    progress_stream=None,
    report: bool = True,
    on_row=None,
    addresses=None,
    stop=None,
    log_path=None,
    window_limit: float = WINDOW_LIMIT,
    scheduler_wait: float = SCHEDULER_WAIT,
    inputs: dict | None = None,
    normal: dict | None = None,
    batch_size: int | None = None,
    evaluator: str = "native",
) -> RunSummary:
    """Runs every missing window of the fleet over [from, to) and writes windows.csv (and the
    report). An existing `client` is used as it is; else a cluster is opened for the run.
    `on_row(row)` is called after each stored row; `addresses` (from `platform_addresses`) reuses a
    platform that is already running. `stop()` is polled throughout: when it gives a signal number
    the run ends at once, keeping the rows so far (summary.stopped). `log_path` takes Dask's log
    lines and the local workers' stderr. `inputs` (from `health.input_models`) reuses the sensors'
    input models of an earlier run; `normal` (from `evaluate_normal`) the sensors' normal
    figures for the residual limits (else they come from the folder's cache or are evaluated and
    cached there). `batch_size` windows of a sensor go in one task (default bounds.DEFAULT_BATCH);
    `evaluator` "tensorflow" sends every window through Corvane.clean_main, as the run does for a
    sensor whose document the native evaluator refuses. RunAborted says why a run could not go
    on."""
    store = WindowStore(out)
    store.check_fleet({s.name: s.fingerprint() for s in fleet.sensors})
    store.open()
    planned_count = fleet.check_plan(from_ms, to_ms)
    # What is to do: from the sensors' kept states where they are current (the windows without
    # a row, the failed rows counted through their index), else by looking up every planned
    # window's row.
    missing = None if retry_failed else missing_runs(store, fleet, from_ms, to_ms)
    # Windows that had a failed row and are run again (--retry-failed): as many as the work.
    rerun: set[tuple[str, str]] = set()

    def todo_windows():
        if missing is not None:
            for sensor in fleet.sensors:
                anchor, step = sensor.baseline[0], sensor.step_ms
                for run in missing[sensor.name]:
                    for k in run:
                        yield sensor, anchor + k * step, anchor + k * step + sensor.window_ms
            return
        for s, a, b, status in plan_statuses(store, fleet, from_ms, to_ms):
            if status is None or (retry_failed and status == "failed"):
                if status is not None:
                    rerun.add((s.name, format_time(a)))
                yield s, a, b

    # One pass over the plan: what is to do, and the failed rows it holds (for the summary).
    todo_count, todo_sensors, failed_before, retried = 0, {}, 0, 0
    if missing is not None:
        failed_before = _failed_in_plan(store, fleet, from_ms, to_ms)
        todo_count = sum(len(r) for runs in missing.values() for r in runs)
        todo_sensors = {s.name: s for s in fleet.sensors if missing[s.name]}
    for s, _, _, status in () if missing is not None else plan_statuses(store, fleet, from_ms, to_ms):
        failed = status == "failed"
        failed_before += failed
        if status is None or (retry_failed and failed):
            todo_count += 1
            retried += status is not None
            todo_sensors[s.name] = s
    progress = Progress(planned_count, planned_count - todo_count, progress_stream)
    started = time.perf_counter()
    # The rows of this run, counted as they are stored (none is kept): all, failed, new
    # windows, and windows that had a failed row before.
    counts = {"run": 0, "failed": 0, "new": 0, "was_failed": 0}

    def counted(row: dict) -> None:
        key = (row["sensor"], row["start"])
        counts["run"] += 1
        counts["failed"] += row["status"] == "failed"
        # Only windows without a row and failed ones run again are handed out.
        counts["new"] += key not in rerun
        counts["was_failed"] += key in rerun
        if on_row is not None:
            on_row(row)

    peaks: dict = {}
    n_workers = 0
    stopped = None
    where = normal_windows.platform_key(fleet)
    normal = dict(normal) if normal is not None else normal_windows.cached(fleet.sensors, store.folder, where)
    need = [s for s in fleet.sensors if s.inputs.normal and s.name not in normal]
    normal_seconds = 0.0
    routes = native_routes(fleet.sensors, evaluator) if todo_count or need else {}
    try:
        with contextlib.ExitStack() as stack:
            if todo_count or need:
                if stop is not None and stop():
                    raise Stopped("before the run")
                if log_path is not None:
                    stack.enter_context(quiet_logs(log_path))
                if addresses is None:
                    addresses = stack.enter_context(platform_addresses(fleet))
                if stop is not None and stop():
                    raise Stopped("before the cluster")
                if client is None:
                    client = stack.enter_context(
                        dask_client(
                            workers,
                            scheduler,
                            log_path=log_path,
                            stop=stop,
                            scheduler_wait=scheduler_wait,
                            tensorflow=bool(routes),
                        )
                    )
                n_workers = len(client.scheduler_info()["workers"])
                if need:
                    t0 = time.perf_counter()
                    normal.update(
                        evaluate_normal(
                            need,
                            client,
                            addresses,
                            store.folder,
                            where,
                            stream=progress.stream,
                            stop=stop,
                            window_limit=window_limit,
                            routes=routes,
                            batch_size=batch_size,
                        )
                    )
                    normal_seconds = time.perf_counter() - t0
                if inputs is None:
                    inputs = input_models(set(todo_sensors.values()), addresses)
                _run_tasks(
                    client,
                    todo_windows(),
                    addresses,
                    store,
                    progress,
                    counted,
                    stop=stop,
                    window_limit=window_limit,
                    scheduler_wait=scheduler_wait,
                    inputs=inputs,
                    routes=routes,
                    batch_size=batch_size,
                )
                if not (stop is not None and stop()):
                    peaks = _worker_peaks(client)
    except Stopped:
        pass
    finally:
        store.close()
        progress.close()
    if stop is not None:
        stopped = stop() or None
    seconds = time.perf_counter() - started
    # This run's rows are rows of the plan's windows to do: no second pass over the plan is needed.
    not_run = todo_count - retried - counts["new"]
    failed_total = failed_before + counts["failed"] - counts["was_failed"]
    summary = RunSummary(
        planned_count,
        planned_count - todo_count,
        counts["run"],
        counts["failed"],
        seconds,
        n_workers,
        [],
        peaks,
        stopped=stopped,
        not_run=not_run,
        normal=normal,
        normal_seconds=normal_seconds,
        tensorflow_route=routes,
    )
    summary.failed_total = failed_total
    if stopped:
        # The rows so far are stored and listed in windows.csv (assessed from the kept chart
        # states: cheap); the full charts and the report wait for a whole run.
        assess_stored(store, fleet, normal)
        store.close()
        return summary
    summary.sensors.extend(summarize_fleet(store, fleet, normal))
    store.close()
    if report:
        from corvane_kit.monitor.html import write_report

        write_report(store.folder / "report.html", fleet, summary, (from_ms, to_ms))
        summary.close()
    return summary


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
                return {
                    "error": f"KilledWorker: the worker running it died {TRIES} times (killed, out "
                    f"of memory, or past the {window_limit:g} s limit of a window)"
                }
            return {"error": f"{type(exc).__name__}: {' '.join(str(exc).split())}"[:300]}
    except Exception:  # noqa: BLE001 (cancelled, lost or timed out while fetched: run it again)
        return None
    return None


def _run_tasks(
    client,
    todo,
    addresses,
    store: WindowStore | _Collect,
    progress: Progress,
    on_row=None,
    *,
    stop=None,
    window_limit: float = WINDOW_LIMIT,
    scheduler_wait: float = SCHEDULER_WAIT,
    inputs=None,
    routes=None,
    batch_size: int | None = None,
) -> int:
    """Runs the windows of `todo` ((sensor, start, end), read lazily) in batches and stores each
    row as it comes (see tasks.run_tasks); how many."""
    from corvane_kit.monitor import tasks

    return tasks.run_tasks(
        client,
        todo,
        addresses,
        store,
        progress,
        on_row,
        stop=stop,
        window_limit=window_limit,
        scheduler_wait=scheduler_wait,
        inputs=inputs,
        routes=routes,
        batch_size=batch_size or DEFAULT_BATCH,
        rows=False,
        outcome=_outcome,
        make_row=_row,
        wait_for=_wait_for,
        stall=stall_limit(window_limit),
        aborted=RunAborted,
        stopped=Stopped,
    )


def _worker_peaks(client, limit: float = 30.0) -> dict:
    """process_info of every worker, or {} when the workers do not answer within `limit`."""
    import threading

    box: dict = {}

    def ask():
        # The figures are for benchmarks only: a worker that cannot tell is left out.
        with contextlib.suppress(Exception):
            box.update(client.run(process_info, on_error="return"))

    thread = threading.Thread(target=ask, daemon=True)
    thread.start()
    thread.join(limit)
    return {k: v for k, v in box.items() if isinstance(v, dict)}


class _Null:
    def write(self, text):
        pass

    def flush(self):
        pass


class _Collect:
    """A store stand-in for the engine's task loop: keeps the rows instead of writing them."""

    def __init__(self):
        self.rows = []

    def append(self, row):
        self.rows.append(row)

    def append_rows(self, rows):
        self.rows.extend(rows)


def evaluate_normal(
    sensors,
    client,
    addresses,
    folder,
    platform: str = "",
    *,
    stream=None,
    stop=None,
    window_limit: float | None = None,
    routes=None,
    batch_size: int | None = None,
) -> dict:
    """Normal figures of every sensor that names normal data, by sensor name: from the cache in
    `folder` where they are there, else evaluated on the cluster and cached: a shipped record on
    a platform that each worker serves itself from its installed package (so workers on other
    hosts need nothing of the monitor's), a period on the watched platform at `addresses`.
    `routes` (native_routes) names the sensors that go through clean_main. Progress (counts,
    rate, time left) goes to `stream`."""
    from corvane_kit.monitor.worker import RECORD_PREFIX

    cache = normal_windows.read_cache(folder) if folder is not None else {}
    wanted: dict = {}  # key -> (sensor, source): one evaluation per key
    for s in sensors:
        for src in s.inputs.normal:
            wanted.setdefault(normal_windows.figures_key(s, src, platform), (s, src))
    missing = {k: v for k, v in wanted.items() if k not in cache}
    if missing:
        by_source: dict = {}
        for key, (s, src) in missing.items():
            by_source.setdefault(normal_windows.source_name(src), []).append((key, s, src))
        todo_count = sum(len(normal_windows.source_windows(s, src)) for s, src in missing.values())
        if stream is not None:
            print(
                f"normal data: {todo_count} windows of {len(missing)} sensor x source pair(s) to "
                "evaluate for the residual limits (kept for later runs)",
                file=stream,
                flush=True,
            )
        progress = Progress(todo_count, 0, stream if stream is not None else _Null(), label="normal windows")
        try:
            for group in by_source.values():
                src = group[0][2]
                where = (RECORD_PREFIX + src, "", *addresses[2:]) if isinstance(src, str) else addresses
                # Every sensor of a source in one go: the cluster has all their tasks at once.
                todo = [(s, a, b) for _, s, _ in group for a, b in normal_windows.source_windows(s, src)]
                store = _Collect()
                _run_tasks(
                    client,
                    todo,
                    where,
                    store,
                    progress,
                    stop=stop,
                    routes=routes,
                    batch_size=batch_size,
                    **({"window_limit": window_limit} if window_limit else {}),
                )
                if stop is not None and stop():
                    return {}
                for key, s, _ in group:
                    rows = [r for r in store.rows if r["sensor"] == s.name]
                    # Windows finish in any order; the charts read them in time order.
                    ok = sorted((r for r in rows if r["status"] == "ok"), key=lambda r: r["start"])
                    cache[key] = normal_windows.NormalFigures(
                        (normal_windows.source_name(src),),
                        tuple(float(r["bias"]) for r in ok),
                        tuple(float(r["rmse"]) for r in ok),
                        sum(r["status"] == "no-data" for r in rows),
                    )
                # Kept at once: a first start that is stopped or killed part way (twelve
                # records take minutes) does not evaluate the finished sources again.
                if folder is not None:
                    normal_windows.write_cache(folder, cache)
        finally:
            progress.close()
    out = {}
    for s in sensors:
        if s.inputs.normal:
            out[s.name] = normal_windows.pool(
                cache[normal_windows.figures_key(s, src, platform)] for src in s.inputs.normal
            )
    return out
