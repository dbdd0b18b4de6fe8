"""`monitor FLEET.toml --follow`: every window is run as soon as it has closed on the plant's clock
(plus the fleet's grace for late data), for ever, until stopped.

* The plant's clock is read from the historian: the time of the latest row of the fleet's first
  output point (a live plant answers only up to its now, as a plant's historian does; after a
  trip those rows are null, and the windows after it are stored no-data). A historian that
  answers every instant asked for (a finished record) gives its latest non-null sample.
* The first start fixes the origin (`--from`, else the plant's clock then) in
  DIR/follow-state.json: windows starting at or after it are followed. A restart resumes from
  the stored rows: windows with a row are never run again, windows without one are run, so none
  is missed or done twice, also after the process was killed.
* The baseline windows are run first, from the fleet's [follow] baseline_plant (a record of normal
  operation) or from the platform itself, so the first live window can be judged. The sensors'
  input models (PCA of normal operation and its limits) are made once, from the same baseline and
  the normal data the fleet names, and carried by every live window.
* Alerts (`alerts.AlertLog`) are raised after every batch of windows; `--page` serves the live
  page and its metrics (`dashboard`, `metrics`).
"""

from __future__ import annotations

import contextlib
import io
import json
import os
import signal
import sys
import threading
import time
from pathlib import Path

from corvane_kit.files import FileRefused, read_text, writing
from corvane_kit.monitor.fleet import Fleet
from corvane_kit.monitor.store import WindowStore, holds_folder
from corvane_kit.vocabulary import HISTORIAN_PATH, HISTORIAN_PORT, format_time, parse_time

STATE_FILE = "follow-state.json"
# How far around the last known sample the clock query reaches, at one-minute steps (the
# historian answers only what exists); a plant silent for longer looks stopped.
LOOKAHEAD_MS = 86_400_000
LOOKBACK_MS = 600_000
YEAR_MS = 366 * 86_400_000


class FollowError(RuntimeError):
    """Following cannot start or go on; the message is the one line that says why."""


class HistorianClock:
    """The plant's clock as the historian shows it: the instant of its latest row of `point` when
    it answers only up to its now (its answer stops short of the end asked for), else of the
    latest non-null sample. Never goes back."""

    def __init__(
        self,
        ulo_ip: str,
        point: str,
        timeout: float = 5.0,
        start_ms: int | None = None,
        period_ms: int = 60_000,
        wall=time.time,
    ):
        self.url = f"http://{ulo_ip}:{HISTORIAN_PORT}{HISTORIAN_PATH}"
        self.point, self.timeout, self.period_ms = point, timeout, period_ms
        self.last_ms = start_ms
        self._wall = wall  # seconds since the epoch: where the first reading looks
        self._session = None

    def _last_sample(self, low: int, high: int, period_ms: int) -> int | None:
        import requests

        if self._session is None:
            self._session = requests.Session()
        params = {
            "ItemName": self.point,
            "StartingTime": format_time(low),
            "TerminalTime": format_time(high),
            "SamplingPeriod": str(period_ms),
        }
        try:
            answer = self._session.get(
                self.url, params=params, timeout=(self.timeout, self.timeout), allow_redirects=False
            )
            rows = answer.json() if answer.status_code == 200 else []
        except (requests.RequestException, ValueError):
            return None
        rows = [r for r in rows if isinstance(r, list) and len(r) == 2 and isinstance(r[0], int)]
        asked_end = parse_time(params["TerminalTime"])  # to the second, as it was sent
        if rows and rows[-1][0] + period_ms < asked_end:
            # Cut at the historian's now: its rows run to there, with or without values (a
            # plant that tripped still has a clock).
            return rows[-1][0]
        times = [r[0] for r in rows if r[1] is not None]
        return times[-1] if times else None

    def __call__(self) -> int | None:
        first = self.last_ms is None
        if first:
            # First reading: hour by hour over two years around the wall clock, then finely.
            wall = int(self._wall() * 1000)
            self.last_ms = self._last_sample(wall - 2 * YEAR_MS, wall + YEAR_MS, 3_600_000)
            if self.last_ms is None:
                return None
        # Instants on the epoch's grid of the step, where the samples of a plant's historian lie.
        low = (self.last_ms - LOOKBACK_MS) // self.period_ms * self.period_ms
        found = self._last_sample(low, low + LOOKAHEAD_MS, self.period_ms)
        # The hourly instants lie wherever the wall clock put them, and a historian holds a sample
        # for its period: the first scan can land past the last sample, so the fine reading after
        # it may move the clock back, that once.
        if found is not None and (first or found > self.last_ms):
            self.last_ms = found
        return self.last_ms


# The instants a follow state may hold: those a time text can show.
EARLIEST_MS, LATEST_MS = 0, parse_time("9999-12-31 23:59:59")


def _load_state(folder: Path, fleet: Fleet) -> dict:
    """The follow state, checked as a fleet value is: an origin that is a time of the fleet's
    (after its baselines unless they come from another plant) or one line saying what is wrong."""
    path = folder / STATE_FILE
    if not path.exists():
        return {}
    try:
        state = json.loads(read_text(path, "state file"))
        if not isinstance(state, dict) or "origin" not in state:
            raise ValueError("no origin")
        origin = state["origin"]
        if type(origin) is not int:
            raise ValueError(f"origin {str(origin)[:40]!r} is not a whole number of milliseconds")
        if not EARLIEST_MS <= origin <= LATEST_MS:
            raise ValueError(f"origin {origin} is not a time from 1970 to 9999")
        _check_baseline(fleet, origin)
        return state
    except (ValueError, FileRefused, RecursionError, FollowError) as e:
        raise FollowError(
            f"{path}: not a follow state of this fleet ({e}); move it away to start following afresh"
        ) from None


def _save_state(folder: Path, state: dict) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    tmp = folder / (STATE_FILE + ".tmp")
    with writing(folder / STATE_FILE, "follow state", tmp):
        tmp.write_text(json.dumps(state, indent=1, sort_keys=True))
        os.replace(tmp, folder / STATE_FILE)


@contextlib.contextmanager
def _embedded(plant_name: str):
    from corvane_kit.monitor.plants import load_plant
    from corvane_kit.platform import SimulatedPlatform

    with SimulatedPlatform(load_plant(plant_name)) as platform:
        cfg = platform.config_values()
        yield cfg["_ULO_IP"], cfg["_CLEAN_IP"]


@holds_folder("out", lend=True)  # the whole life of the run, between batches too
def follow(
    fleet: Fleet,
    out,
    *,
    workers: int | None = None,
    scheduler: str | None = None,
    from_ms: int | None = None,
    clock=None,
    serve_report: tuple[str, int] | None = None,
    stop: threading.Event | None = None,
    until_ms: int | None = None,
    poll_s: float = 0.1,
    stream=None,
    err=None,
    on_batch=None,
) -> int:
    """Follows the fleet until `stop` is set (or, with `until_ms`, until every window ending by
    then is stored). `clock()` gives the plant's time in ms (default: `HistorianClock`).
    `on_batch(summary, alerts)` is called after each batch. Returns the windows run."""
    from corvane_kit.monitor import engine
    from corvane_kit.monitor.alerts import AlertLog
    from corvane_kit.monitor.health import input_models

    stream, err = stream or sys.stdout, err or sys.stderr
    stop = stop or threading.Event()
    # A signal noted on the command line also ends a batch at its next step.
    signals = getattr(stop, "flag", None)
    folder = Path(out)
    state = _load_state(folder, fleet)
    if state and from_ms is not None and from_ms != state["origin"]:
        raise FollowError(
            f"{folder}: following since {format_time(state['origin'])}; --from "
            f"{format_time(from_ms)} does not fit (use a new output folder)"
        )
    live = fleet.live
    started = time.time()
    alerts = AlertLog(
        folder,
        live.webhook,
        live.webhook_timeout,
        err=err,
        format=live.webhook_format,
        headers=live.webhook_headers,
    )
    quiet = io.StringIO()
    run = 0
    try:
        with contextlib.ExitStack() as stack:
            folder.mkdir(parents=True, exist_ok=True)
            # Dask's lines and the workers' stderr (their tracebacks at a Ctrl-C among them) go to
            # the log, as in a batch run.
            log_path = folder / engine.LOG_NAME
            stack.enter_context(engine.quiet_logs(log_path))
            addresses = stack.enter_context(engine.platform_addresses(fleet))
            if clock is None:
                first = fleet.sensors[0]
                clock = HistorianClock(
                    addresses[0], first.output, addresses[2], period_ms=min(first.interval, 60_000)
                )
            if live.baseline_plant:
                ulo, clean = stack.enter_context(_embedded(live.baseline_plant))
                base_addresses = (ulo, clean, addresses[2], addresses[3])
            else:
                base_addresses = addresses
            if not state:
                # The plant's clock when following was asked for, not after the cluster started.
                origin = from_ms if from_ms is not None else clock()
                if origin is None:
                    raise FollowError(
                        f"the historian at {addresses[0]} holds no sample of "
                        f"{fleet.sensors[0].output}: no plant clock to follow"
                    )
                _check_baseline(fleet, origin)
                state = {"origin": int(origin)}
                _save_state(folder, state)
            origin = state["origin"]
            dashboard = None
            if serve_report is not None:
                from corvane_kit.monitor.dashboard import Dashboard

                dashboard = stack.enter_context(Dashboard(fleet, folder, *serve_report, started=started))
                alerts.page = dashboard.url
                print(dashboard.announce(), file=stream, flush=True)
            client = stack.enter_context(engine.dask_client(workers, scheduler, log_path=log_path))
            engine.warm_up_workers(client, addresses)
            print(
                f"following since {format_time(origin)} (grace {live.grace_ms / 60000:g} min plant time)",
                file=stream,
                flush=True,
            )
            models: dict = {}

            def inputs(todo) -> dict | None:
                # Made on the first window to run, not before: a restart raises the alerts of the
                # stored windows at once.
                if todo and not models:
                    models.update(input_models(fleet.sensors, base_addresses, err))
                return models or None

            with _store(folder) as store:
                baseline = [t for t in engine.plan(fleet, origin, origin) if not store.have_rows([_key(t)])]
            summary = engine.monitor(
                fleet,
                origin,
                origin,
                folder,
                client=client,
                addresses=base_addresses,
                progress_stream=quiet,
                inputs=inputs(baseline),
                stop=signals,
            )
            run += summary.run
            _raise_alerts(alerts, summary, origin, stream, on_batch)
            if dashboard is not None:
                dashboard.changed()
            polls = PollPlan(fleet, origin)
            while not stop.is_set():
                alerts.check()
                now = clock()
                due_end = None if now is None else now - live.grace_ms
                if until_ms is not None and due_end is not None:
                    due_end = min(due_end, until_ms)
                due = [] if due_end is None else polls.due(folder, due_end)
                if dashboard is not None:
                    dashboard.clock_ms = now
                if not due:
                    if until_ms is not None and due_end is not None and due_end >= until_ms:
                        break
                    stop.wait(poll_s)
                    continue
                assert due_end is not None
                began = time.perf_counter()
                summary = engine.monitor(
                    fleet,
                    polls.batch_from(due),
                    due_end,
                    folder,
                    client=client,
                    addresses=addresses,
                    progress_stream=quiet,
                    inputs=inputs(due),
                    stop=signals,
                    report=False,
                )
                took = time.perf_counter() - began
                run += summary.run
                polls.handed(folder, due)
                if not summary.stopped:
                    _write_report(folder, fleet, summary, origin, due_end)
                last = format_time(max(end for _, _, end in due))
                print(
                    f"plant {format_time(now)}: {len(due)} window(s) to {last} stored, "
                    f"{summary.failed} failed, in {took:.2f} s",
                    file=stream,
                    flush=True,
                )
                _raise_alerts(alerts, summary, origin, stream, on_batch)
                if dashboard is not None:
                    dashboard.changed()
    finally:
        alerts.close()
    return run


class PollPlan:
    """The windows each poll of a follow run hands to a batch: those without a row among the
    windows that closed since the last poll and, with them, those an earlier batch left without
    one (a task lost, say), handed out again with every batch until they have a row.
    The first poll looks over every window since the origin, from the sensors' kept states where
    they are current; each later one plans only the windows ending after the last poll's end and
    looks them up by key. So a poll costs the same however long the history, and the keys held
    are one batch's and those left without a row."""

    def __init__(self, fleet: Fleet, origin: int):
        self.fleet, self.origin = fleet, origin
        # Every window ending by it was handed to a batch (None: nothing planned yet).
        self.planned_to: int | None = None
        self.left: dict[tuple[str, str], tuple] = {}
        self._longest = max(s.window_ms for s in fleet.sensors)

    def due(self, folder: Path, due_end: int) -> list[tuple]:
        """The windows to run now, ending by `due_end`: none unless a window closed since the
        last poll (or, at the first poll, one since the origin has no row)."""
        from corvane_kit.monitor import engine

        if self.planned_to is None:
            with _store(folder) as store:
                due = _unstored(store, self.fleet, self.origin, due_end)
            self.planned_to = due_end
            return due
        fresh = []
        if due_end > self.planned_to:
            lo = max(self.origin, self.planned_to - self._longest)
            fresh = [
                t for t in engine.lazy_plan(self.fleet, lo, due_end) if t[1] >= lo and t[2] > self.planned_to
            ]
            self.planned_to = due_end
        if not fresh:
            return []
        candidates = {**self.left, **{_key(t): t for t in fresh}}
        with _store(folder) as store:
            stored = store.have_rows(candidates)
        self.left = {k: t for k, t in self.left.items() if k not in stored}
        return [t for k, t in candidates.items() if k not in stored]

    def batch_from(self, due: list[tuple]) -> int:
        """Where the batch of `due` plans from: its earliest window since the origin, so that it
        plans and counts only this poll's windows however long the fleet has been followed (a
        baseline window, which may lie anywhere before, is in every plan)."""
        return min((a for _, a, _ in due if a >= self.origin), default=self.origin)

    def handed(self, folder: Path, due: list[tuple]) -> None:
        """After the batch of `due`: those of its windows (and of the ones left before) still
        without a row wait for the next batch."""
        keys = {**self.left, **{_key(t): t for t in due}}
        with _store(folder) as store:
            stored = store.have_rows(keys)
        self.left = {k: t for k, t in keys.items() if k not in stored}


def _key(window: tuple) -> tuple[str, str]:
    return window[0].name, format_time(window[1])


def _unstored(store: WindowStore, fleet: Fleet, lo: int, hi: int) -> list[tuple]:
    """The planned windows over [lo, hi) without a row: from the sensors' kept states where they
    are current, else each looked up in its chunk of the plan."""
    from corvane_kit.monitor import engine

    missing = engine.missing_runs(store, fleet, lo, hi)
    if missing is None:
        return [(s, a, b) for s, a, b, status in engine.plan_statuses(store, fleet, lo, hi) if status is None]
    return [
        (s, s.baseline[0] + k * s.step_ms, s.baseline[0] + k * s.step_ms + s.window_ms)
        for s in fleet.sensors
        for run in missing[s.name]
        for k in run
    ]


@contextlib.contextmanager
def _store(folder: Path):
    store = WindowStore(folder)
    try:
        yield store
    finally:
        store.close()


def _write_report(folder: Path, fleet: Fleet, summary, origin: int, due_end: int) -> None:
    """The report over the whole span followed, its counts over it: the batch planned only its
    own windows (counted here without making them)."""
    from corvane_kit.monitor.html import write_report

    whole = sum(s.count_windows(origin, due_end) for s in fleet.sensors)
    summary.before += whole - summary.planned
    summary.planned = whole
    write_report(folder / "report.html", fleet, summary, (origin, due_end))


def _check_baseline(fleet: Fleet, origin: int) -> None:
    if fleet.live.baseline_plant:
        return
    late = [s.name for s in fleet.sensors if s.baseline[1] > origin]
    if late:
        raise FollowError(
            f"the baseline of {', '.join(late)} ends after {format_time(origin)}, "
            "where following starts; it must exist before (or name [follow] "
            "baseline_plant)"
        )


def first_gaps(assessments, origin: int) -> dict[str, int]:
    """Per sensor, the start of its first live window without a row while later ones have one.
    A monitor killed inside a batch leaves such gaps (a batch's windows finish in any order);
    the EWMA and the m-of-n rule read the windows in order, so alarms past a gap may still move
    when it fills, and an alert raised from them would carry an episode start that is not the
    final one. Sensor summaries (assessment.Standing) give it from the holes their state keeps;
    assessments from their rows."""
    gaps = {}
    for a in assessments:
        gap = _gap_of_summary(a, origin) if hasattr(a, "holes") else _gap_of_rows(a, origin)
        if gap is not None:
            gaps[a.sensor.name] = gap
    return gaps


def _gap_of_rows(a, origin: int) -> int | None:
    stored = {parse_time(r["start"]) for r in a.rows}
    live = [t for t in stored if t >= origin]
    if not live:
        return None
    last = max(live)
    return next(
        (
            start
            for start, _ in a.sensor.windows(origin, last + a.sensor.window_ms)
            if origin <= start < last and start not in stored
        ),
        None,
    )


def _gap_of_summary(a, origin: int) -> int | None:
    sensor = a.sensor
    last = a.source.state["last_start"] if a.windows else None
    first = a.source.state.get("first_start")
    if last is None or parse_time(last) < origin:
        return None
    last_ms = parse_time(last)
    anchor, step = sensor.baseline[0], sensor.step_ms
    # Missing windows lie between two stored ones, or before the first.
    spans = [(origin, parse_time(first))] + [(parse_time(x) + 1, parse_time(y)) for x, y in a.holes]
    found = []
    for lo, hi in spans:
        lo = max(lo, origin)
        start = anchor + -(-(lo - anchor) // step) * step
        if start < min(hi, last_ms):
            found.append(start)
    return min(found, default=None)


def _raise_alerts(alerts, summary, origin, stream, on_batch) -> list[dict]:
    # Alerts wait for the windows before them: the catch-up after a restart fills the gaps.
    fresh = alerts.update(summary.sensors, origin, before=first_gaps(summary.sensors, origin))
    for a in fresh:
        # The alert's own line: the episode's start, and the window that decided it.
        print(f"alert: {a['message']}", file=stream, flush=True)
    if on_batch is not None:
        on_batch(summary, fresh)
    # The next batch's writer finds no reader of this one open (its close then goes back to a
    # rollback journal).
    summary.close()
    return fresh


def run_cli(args, out=None) -> int:
    """`corvane-kit monitor FLEET.toml --follow [--from T] --out DIR [--page HOST:PORT]`."""
    from corvane_kit.monitor.alerts import AlertError
    from corvane_kit.monitor.dashboard import PageError, parse_address
    from corvane_kit.monitor.fleet import FleetError, load_fleet
    from corvane_kit.monitor.store import StoreError
    from corvane_kit.vocabulary import TimeFormatError, parse_time

    out = out or sys.stdout

    def usage(text: str) -> int:
        print(f"corvane-kit monitor: error: {text}", file=sys.stderr)
        return 2

    try:
        address = parse_address(args.page) if args.page else None
    except ValueError as e:
        return usage(str(e))
    if args.example or not args.fleet:
        return usage("--follow needs a fleet file (the examples watch finished records)")
    if getattr(args, "json", False) or getattr(args, "fail_on", None):
        return usage(
            "--json and --fail-on are for batch runs (a follow run ends only when "
            "stopped; scrape its /metrics instead)"
        )
    if args.end:
        return usage("--follow runs until stopped; it takes no --to")
    if args.workers is not None and args.workers < 1:
        return usage("--workers must be at least 1")
    try:
        start = parse_time(args.start) if args.start else None
        from corvane_kit.deployment import quiet_import

        # Checking the model documents starts TensorFlow, whose native lines are noise here.
        fleet = quiet_import(load_fleet, args.fleet)
    except (FleetError, TimeFormatError) as e:
        return usage(str(e))
    from corvane_kit.signals import StopFlag

    try:
        with StopFlag() as flag:
            follow(
                fleet,
                args.out,
                workers=args.workers,
                scheduler=args.scheduler,
                from_ms=start,
                serve_report=address,
                stream=out,
                stop=SignalStop(flag),
            )
    except (FollowError, StoreError, AlertError, PageError) as e:
        print(f"corvane-kit monitor: error: {e}", file=sys.stderr)
        return 1
    if flag():
        print(
            f"corvane-kit monitor: stopped by {signal.Signals(flag()).name}; run the same "
            "command again to go on where it stopped",
            file=sys.stderr,
        )
        return 128 + flag()
    return 0


class SignalStop:
    """The stop of a follow run from the command line: SIGINT and SIGTERM only note the signal
    (`signals.StopFlag`), polled here, so a stop is never lost inside a callback that swallows an
    exception raised by a handler (Dask's garbage-collection watch does)."""

    def __init__(self, flag):
        self.flag = flag

    def is_set(self) -> bool:
        return bool(self.flag())

    def wait(self, seconds: float) -> bool:
        time.sleep(seconds)
        return self.is_set()
