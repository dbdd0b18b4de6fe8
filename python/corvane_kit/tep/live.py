"""A living TEP plant: the closed loop stepped forward on a clock, its data growing as plant time
passes, so that the platform answers only with what exists up to the plant's "now".

    plant = LivePlant(speed=360, disturbances=[("idv_04", 12)], seed=3).start()
    SimulatedPlatform(plant.data)      # both services see the data grow
    plant.now_ms()                     # the plant's clock
    plant.stop()

The settling hours are simulated ahead before the clock starts, so serving begins with a settled
plant; disturbance onsets count in plant hours from that moment. The values are exactly those of
`simulate()` with the same seed and disturbances (onsets shifted by the settling hours). A trip
ends the values, as it would on a plant: the clock runs on, and the services answer with null
rows up to the plant's now, as a historian does for instruments that report nothing, so a
monitor following the clock keeps closing windows (with no data in them).
"""

from __future__ import annotations

import math
import sys
import threading
import time
from collections.abc import Callable, Sequence

import numpy as np

from corvane_kit.platform.plant import PlantData, Point
from corvane_kit.tep.generator import (
    CONTROL_INTERVAL_H,
    CONTROL_INTERVAL_MS,
    DEFAULT_PERIOD_S,
    DISTURBANCE_COUNT,
    _onset_step,
    mean_samples,
    normalise_disturbances,
    round_values,
    trailing_mean,
)
from corvane_kit.tep.records import SETTLING_HOURS
from corvane_kit.tep.tags import MEAN_SOURCES, MEAN_TAGS, POINTS, TAGS
from corvane_kit.vocabulary import format_time, to_ms

#: The live plant's default first instant: the shipped `normal` record ends here, so a baseline
#: taken from that record and the live windows follow one another on the same time axis.
LIVE_START = "2026-03-06 00:00:00"
#: Random feed composition variation, on in every record here: the sensors were trained with it.
FEED_VARIATION = "idv_08"
#: The live plant's default seed. Not 0: the simulator's random generator is multiplicative, and
#: seeded with 0 it stays at 0, so a run of seed 0 has no measurement noise (sample-to-sample
#: changes some 30 times smaller than other seeds') and a feed variation that is not random.
#: Monitors whose limits come from normal runs of other seeds see such a plant as out of normal
#: operation from its first window on.
DEFAULT_SEED = 3
MAX_SPEED = 100_000.0


class GrowingPoint(Point):
    """A point whose samples are appended as the plant produces them. `values` is always a view of
    the samples published so far, replaced (never changed in place) on every append, so a reader
    that took it sees one consistent series."""

    def __post_init__(self) -> None:
        super().__post_init__()
        self._buffer = np.empty(max(64, 2 * len(self.values)))
        self._buffer[: len(self.values)] = self.values
        self._count = len(self.values)

    def append(self, value: float) -> None:
        if self._count == len(self._buffer):
            bigger = np.empty(2 * len(self._buffer))
            bigger[: self._count] = self._buffer[: self._count]
            self._buffer = bigger
        self._buffer[self._count] = value
        self._count += 1
        self.values = self._buffer[: self._count]


class LivePlantData(PlantData):
    """Plant data that grow: the services clip every request at `known_end_ms()`. After a trip
    (`run_on`) the answers reach the plant's clock, null past the last values."""

    def __init__(self, mean_count: int = 1) -> None:
        super().__init__()
        self._growing: dict[str, GrowingPoint] = {}
        self.mean_count = mean_count  # samples of a trailing mean
        self._known_end_ms: int | None = None
        self._clock: Callable[[], int] | None = None

    def known_end_ms(self) -> int | None:
        if self._clock is None or self._known_end_ms is None:
            return self._known_end_ms
        return max(self._known_end_ms, self._clock() + 1)

    def values_end_ms(self) -> int | None:
        """End (exclusive) of the values published so far; past it, after a trip, only nulls."""
        return self._known_end_ms

    def run_on(self, clock: Callable[[], int]) -> None:
        """No more values: the answers go on up to `clock()` (plant ms) with null rows."""
        self._clock = clock

    def add(self, point: Point) -> Point:
        if not isinstance(point, GrowingPoint):
            raise TypeError(f"a live plant's point {point.name!r} must grow: a GrowingPoint")
        super().add(point)
        self._growing[point.name] = point
        return point

    def publish(self, row: np.ndarray, instant_ms: int) -> None:
        # Values first, the end after: a request that read the end finds every value before it.
        for tag, value in zip(TAGS, row, strict=True):
            self._growing[tag].append(float(value))
        means = round_values(
            np.array([trailing_mean(self.points[tag].values, self.mean_count) for tag in MEAN_SOURCES])
        )
        for tag, value in zip(MEAN_TAGS, means, strict=True):
            self._growing[tag].append(float(value))
        self._known_end_ms = instant_ms + 1


class LivePlant:
    """The TEP closed loop run on a clock of `speed` plant seconds per second.

    `disturbances`: ("idv_XX", hour) pairs, hours counted from the start of serving (the end of
    the settling hours); random feed variation (idv_08) is on throughout unless it is given with
    an onset of its own, or `feed_variation=False`. `hours` (None: for ever) ends the run.
    `clock` is the wall clock in seconds (monotonic); tests may pass their own.
    """

    def __init__(
        self,
        *,
        speed: float = 1.0,
        disturbances: Sequence = (),
        seed: int = DEFAULT_SEED,
        start: str | int = LIVE_START,
        period_s: int = DEFAULT_PERIOD_S,
        settling_hours: float = SETTLING_HOURS,
        hours: float | None = None,
        feed_variation: bool = True,
        clock: Callable[[], float] = time.monotonic,
        log: Callable[[str], None] | None = None,
    ):
        speed = float(speed)
        if not (math.isfinite(speed) and 0 < speed <= MAX_SPEED):
            raise ValueError(
                f"speed must be a number in (0, {MAX_SPEED:g}] plant seconds per second, not {speed}"
            )
        if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
            raise TypeError(f"seed must be an integer, not {seed!r}")
        if (period_s * 1000) % CONTROL_INTERVAL_MS or period_s <= 0:
            raise ValueError(f"period_s must be a positive multiple of {CONTROL_INTERVAL_MS / 1000} s")
        if hours is not None and not (math.isfinite(hours) and hours > 0):
            raise ValueError(f"hours must be a positive number, not {hours}")
        self.speed, self.seed, self.period_s = speed, int(seed), int(period_s)
        self.settling_hours, self.hours = float(settling_hours), hours
        given = normalise_disturbances(disturbances)
        # The simulation counts hours from the start of settling.
        pairs = [(n, h + self.settling_hours) for n, h in given]
        if feed_variation and FEED_VARIATION not in {n for n, _ in given}:
            pairs.append((FEED_VARIATION, 0.0))
        self._sim_pairs = tuple(sorted(pairs))
        self.disturbances = given  # as the user gave them: hours after serving starts
        self.start_ms = to_ms(start)
        self.serving_ms = self.start_ms + round(self.settling_hours * 3_600_000)
        self.clock = clock
        self.log = log or (lambda text: None)
        self.data = LivePlantData(mean_samples(self.period_s))
        for tag in POINTS:
            self.data.add(GrowingPoint(tag, np.empty(0), self.start_ms, self.period_s * 1000))
        self.tripped: str | None = None  # the trip message, once the plant has tripped
        self.finished = threading.Event()  # no more data will come (trip, end of hours, stop)
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._wall0: float | None = None
        self.error: BaseException | None = None

    # -- the clock ----------------------------------------------------------------------------

    def now_ms(self) -> int:
        """The plant's clock: the start of serving until `start()`, then `speed` times wall time."""
        if self._wall0 is None:
            return self.serving_ms
        return self.serving_ms + int((self.clock() - self._wall0) * self.speed * 1000)

    def wall_time_of(self, plant_ms: int) -> float:
        """The wall clock (as `clock` counts) at which the plant's clock reaches `plant_ms`."""
        if self._wall0 is None:
            raise RuntimeError("the live plant has not started")
        return self._wall0 + (plant_ms - self.serving_ms) / 1000 / self.speed

    def describe(self) -> str:
        onsets = (
            ", ".join(
                f"{n} at {format_time(self.serving_ms + int(h * 3_600_000))} (hour {h:g})"
                for n, h in self.disturbances
            )
            or "none"
        )
        return (
            f"plant clock {format_time(self.now_ms())}, {self.speed:g} plant s per s; data from "
            f"{format_time(self.start_ms)} ({self.settling_hours:g} settling hours run ahead); "
            f"disturbances: {onsets}; seed {self.seed}"
        )

    # -- life cycle ---------------------------------------------------------------------------

    def start(self) -> LivePlant:
        """Simulates the settling hours, starts the clock and the thread that keeps up with it."""
        if self._thread is not None:
            return self
        steps = self._steps()
        settled = self.serving_ms
        for instant, row in steps:  # ahead of the clock: no waiting
            self.data.publish(row, instant)
            if instant >= settled:
                break
        self._wall0 = self.clock()
        self._thread = threading.Thread(
            target=self._keep_up, args=(steps,), daemon=True, name="corvane-live-tep"
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        self.finished.set()

    def __enter__(self) -> LivePlant:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _keep_up(self, steps) -> None:
        try:
            for instant, row in steps:
                while True:
                    ahead_s = (instant - self.now_ms()) / 1000 / self.speed
                    if ahead_s <= 0 or self._stop.wait(min(ahead_s, 0.5)):
                        break
                if self._stop.is_set():
                    return
                self.data.publish(row, instant)
        except BaseException as exc:  # noqa: BLE001 (kept for the owner; the data just end)
            self.error = exc
            self.log(f"live plant stopped: {type(exc).__name__}: {exc}")
        finally:
            self.finished.set()

    def _steps(self):
        """(instant_ms, row) of every sample in turn, as `generator.run_closed_loop` makes them."""
        try:
            from tep_studio import RickerMultiLoopController, TennesseeEastmanProcess
        except ImportError as exc:
            raise ImportError("the live TEP plant needs tep-studio: pip install 'corvane[tep]'") from exc
        spp = self.period_s * 1000 // CONTROL_INTERVAL_MS
        onsets = sorted((_onset_step(h), int(n[4:]) - 1) for n, h in self._sim_pairs)
        idv = np.zeros(DISTURBANCE_COUNT)
        last_step = (
            None
            if self.hours is None
            else round((self.settling_hours + self.hours) * 3600 / self.period_s) * spp - 1
        )
        sim, controller = TennesseeEastmanProcess(), RickerMultiLoopController()
        measurements, _ = sim.reset(seed=float(self.seed))
        controller.reset(measurements, time=sim.time)
        first = np.concatenate([measurements, sim.state[38:50]])
        yield self.start_ms, round_values(first)
        step, k = 0, 0
        while last_step is None or step < last_step:
            while onsets and onsets[0][0] <= step:
                idv[onsets.pop(0)[1]] = 1.0
            action, _ = controller.compute_action(measurements, time=sim.time)
            result = sim.advance(action, control_interval=CONTROL_INTERVAL_H, disturbances=idv)
            measurements = result.measurements
            if result.shutdown_status["terminated"]:
                hour = (step + 1) * CONTROL_INTERVAL_H - self.settling_hours
                self.tripped = (
                    f"the plant tripped at {format_time(self.start_ms + (step + 1) * CONTROL_INTERVAL_MS)}"
                    f" (hour {hour:.2f}): {result.shutdown_status['message']}"
                )
                self.log(self.tripped + "; its data end there, the clock runs on")
                self.data.run_on(self.now_ms)
                return
            if (step + 2) % spp == 0:
                k = (step + 2) // spp
                row = np.concatenate([measurements, result.implemented_action])
                yield self.start_ms + k * self.period_s * 1000, round_values(row)
            step += 1


def live_plant_from_args(args, log=None) -> LivePlant:
    """`serve --plant tep --live`: the options --speed, --disturbance, --seed, --start, --hours."""
    from corvane_kit.tep.generator import parse_disturbance

    if args.record:
        raise ValueError("--live runs a simulation; it does not go with --record")
    plant = LivePlant(
        speed=args.speed,
        disturbances=[parse_disturbance(t) for t in args.disturbance],
        seed=args.seed,
        start=args.start or LIVE_START,
        hours=args.hours,
        log=log,
    )
    if plant.seed == 0 and log is not None:
        log(
            "seed 0 runs the plant without measurement noise: monitors whose limits come from "
            f"normal runs of other seeds see it out of normal operation (default seed {DEFAULT_SEED})"
        )
    return plant


def serve_live(args, out=None) -> int:
    """Runs the living plant behind the simulated platform until SIGINT or SIGTERM; prints the
    addresses, the clock, and a line per plant hour (and at a trip)."""
    from corvane_kit.signals import StopFlag

    out = out or sys.stdout

    def say(text):
        print(f"# {text}", file=out)
        out.flush()

    try:
        plant = live_plant_from_args(args, log=say)
    except (ValueError, TypeError, ImportError) as exc:
        print(f"corvane-kit serve: error: {exc}", file=sys.stderr)
        return 2
    with StopFlag() as stop:
        return _serve_live(args, out, say, plant, stop)


def _serve_live(args, out, say, plant: LivePlant, stop) -> int:
    from corvane_kit.deployment import write_deployment
    from corvane_kit.platform.server import SimulatedPlatform

    try:
        say("settling the plant ...")
        with (
            SimulatedPlatform(
                plant.data,
                args.host,
                historian_port=args.port,
                cleaning_port=args.cleaning_port,
                verbose=args.verbose,
            ) as platform,
            plant,
        ):
            if args.write_config:
                cfg = platform.config_values()
                write_deployment(args.write_config, cfg["_ULO_IP"], cfg["_CLEAN_IP"])
            print(platform.config_text(), end="", file=out)
            say(plant.describe())
            hour = 0
            while not stop.wait(0.05):
                now_h = (plant.now_ms() - plant.serving_ms) / 3_600_000
                if now_h >= hour + 1:
                    hour = int(now_h)
                    end = plant.data.values_end_ms()
                    data_to = "none yet" if end is None else format_time(end - 1)
                    say(f"plant {format_time(plant.now_ms())} (hour {hour}), data to {data_to}")
    except (OSError, ImportError) as exc:
        print(f"corvane-kit serve: error: {exc}", file=sys.stderr)
        return 1
    return 0
