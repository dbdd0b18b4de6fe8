"""Closed-loop TEP runs turned into platform records: simulate, sample, name the points, cache."""

from __future__ import annotations

import gzip
import hashlib
import io
import json
import math
import os
import re
import time
import uuid
from collections.abc import Iterable, Sequence
from pathlib import Path

import numpy as np

from corvane_kit.files import writing
from corvane_kit.platform.plant import PlantData, Point
from corvane_kit.tep.tags import MEAN_HOURS, MEAN_SOURCES, MEAN_TAGS, MEASUREMENTS, TAGS
from corvane_kit.vocabulary import format_time, to_ms

#: The simulator's control interval in hours (1.8 s); the closed loop is integrated in these steps.
CONTROL_INTERVAL_H = 0.0005
CONTROL_INTERVAL_MS = 1800
DEFAULT_START = "2026-03-02 00:00:00"
DEFAULT_PERIOD_S = 180
# Records keep six significant digits, far below the plant's measurement noise. Every record is
# rounded the same way, so a fresh run, the cache and a shipped file give identical values.
DIGITS = 6
# Bump when the way records are made changes: old cache entries then stop matching.
FORMAT_VERSION = 2  # 2: row k read one control step before its instant
CACHE_ENV = "CORVANE_TEP_CACHE"
DISTURBANCE_COUNT = 28
_IDV_RE = re.compile(r"idv_(\d{2})")


class PlantShutdown(RuntimeError):
    """The simulated plant tripped (its safety limits stopped it) before the run was complete."""


def normalise_disturbances(disturbances: Iterable) -> tuple[tuple[str, float], ...]:
    """Checked ("idv_XX", onset_hour) pairs in a canonical order (by disturbance number)."""
    pairs = []
    for item in disturbances:
        try:
            name, onset = item
        except (TypeError, ValueError):
            raise ValueError(f"disturbance {item!r} is not a (name, onset_hour) pair") from None
        match = _IDV_RE.fullmatch(str(name))
        if not match or not 1 <= int(match.group(1)) <= DISTURBANCE_COUNT:
            raise ValueError(f"unknown disturbance {name!r}; expected idv_01 ... idv_{DISTURBANCE_COUNT}")
        onset = float(onset)
        if not (math.isfinite(onset) and onset >= 0):
            raise ValueError(f"disturbance {name}: onset hour must be a finite number >= 0, not {onset}")
        pairs.append((str(name), onset))
    names = [n for n, _ in pairs]
    repeated = sorted({n for n in names if names.count(n) > 1})
    if repeated:
        raise ValueError(f"disturbance(s) {', '.join(repeated)} given more than once")
    return tuple(sorted(pairs))


def parse_disturbance(text: str) -> tuple[str, float]:
    """Read the command-line form "idv_13@30" (idv_13 from hour 30; "idv_08" alone: from hour 0)."""
    name, sep, onset = text.partition("@")
    try:
        pair = (name.strip(), float(onset) if sep else 0.0)
    except ValueError:
        raise ValueError(f"bad disturbance {text!r}; expected idv_XX@HOURS") from None
    return normalise_disturbances([pair])[0]


def _sample_count(hours: float, period_s: int) -> int:
    if not (isinstance(period_s, (int, np.integer)) and not isinstance(period_s, bool)):
        raise TypeError(f"period_s must be a whole number of seconds, not {period_s!r}")
    if period_s <= 0 or (period_s * 1000) % CONTROL_INTERVAL_MS:
        raise ValueError(
            f"period_s must be a positive multiple of the control interval "
            f"({CONTROL_INTERVAL_MS / 1000} s), not {period_s}"
        )
    hours = float(hours)
    if not (math.isfinite(hours) and hours > 0):
        raise ValueError(f"hours must be positive, not {hours}")
    count = hours * 3600 / period_s
    if abs(count - round(count)) > 1e-6:
        raise ValueError(f"{hours} h is not a whole number of {period_s} s samples")
    return round(count)


def cache_key(hours: float, disturbances, seed: int, start, period_s: int) -> str:
    """Hex digest naming a record: every input of the run, the format and the simulator release."""
    content = {
        "hours": float(hours),
        "disturbances": [list(p) for p in normalise_disturbances(disturbances)],
        "seed": int(seed),
        "start_ms": to_ms(start),
        "period_s": int(period_s),
        "format": FORMAT_VERSION,
        "simulator": simulator_version(),
    }
    return hashlib.sha256(json.dumps(content, sort_keys=True).encode()).hexdigest()[:32]


def simulator_version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("tep-studio")
    except PackageNotFoundError:
        return "not installed"


def default_cache_dir() -> Path:
    """$CORVANE_TEP_CACHE, else $XDG_CACHE_HOME/corvane/tep, else ~/.cache/corvane/tep."""
    if os.environ.get(CACHE_ENV):
        return Path(os.environ[CACHE_ENV])
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(base) / "corvane" / "tep"


def simulate(
    hours: float,
    *,
    disturbances: Sequence = (),
    seed: int = 0,
    start: str = DEFAULT_START,
    period_s: int = DEFAULT_PERIOD_S,
    cache: bool | str | os.PathLike[str] = True,
) -> PlantData:
    """A TEP record: the closed loop run for `hours`, every measurement and manipulated variable
    sampled every `period_s` seconds from `start`.

    `disturbances` holds ("idv_XX", onset_hour) pairs; onset 0 means on throughout. `cache`: True
    uses `default_cache_dir()`, a path uses that folder, False simulates without a cache.
    """
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an integer, not {seed!r}")
    pairs = normalise_disturbances(disturbances)
    count = _sample_count(hours, period_s)
    start_ms = to_ms(start)
    folder = None if cache is False else default_cache_dir() if cache is True else Path(cache)
    path = None
    if folder is not None:
        path = folder / f"tep-{cache_key(hours, pairs, seed, start_ms, period_s)}.csv.gz"
        if path.exists():
            return read_record(path)
    values = run_closed_loop(count, pairs, int(seed), period_s)
    plant = to_plant(values, start_ms, period_s)
    if path is not None:
        meta = {
            "hours": float(hours),
            "disturbances": [list(p) for p in pairs],
            "seed": int(seed),
            "start": format_time(start_ms),
            "period_s": int(period_s),
        }
        write_record(plant, path, meta)
    return plant


def disturbance_vectors(pairs, step_count: int) -> tuple[np.ndarray, np.ndarray]:
    """The distinct disturbance vectors of a run and, per control step, the first step of each:
    a disturbance acts on every step that starts at or after its onset."""
    onsets = sorted({_onset_step(onset) for _, onset in pairs} | {0})
    onsets = [s for s in onsets if s < step_count] or [0]
    vectors = np.zeros((len(onsets), DISTURBANCE_COUNT))
    for name, onset in pairs:
        first = _onset_step(onset)
        for i, s in enumerate(onsets):
            if s >= first:
                vectors[i, int(name[4:]) - 1] = 1.0
    return vectors, np.array(onsets, dtype=np.int64)


def _onset_step(onset_h: float) -> int:
    # Onsets are whole control steps; the tolerance absorbs the binary rounding of hours.
    return math.ceil(onset_h / CONTROL_INTERVAL_H - 1e-6)


def run_closed_loop(count: int, pairs, seed: int, period_s: int) -> np.ndarray:
    """`count` rows of the 41 measurements and 12 valve positions, one row every `period_s`.

    Row 0 is the plant at the start; row k is the last reading before k periods have passed (one
    control step earlier). Analyses are published exactly on the period grid, and floating-point
    time decides on which side of the instant they fall; one step earlier they are always on
    the far side, so every analysis is held for the same rows. Raises PlantShutdown on a trip.
    """
    try:
        from tep_studio import RickerMultiLoopController, TennesseeEastmanProcess
    except ImportError as exc:
        raise ImportError("simulating TEP needs tep-studio: pip install 'corvane[tep]'") from exc
    steps_per_sample = period_s * 1000 // CONTROL_INTERVAL_MS
    last_step = (count - 1) * steps_per_sample - 1
    vectors, firsts = disturbance_vectors(pairs, max(last_step, 1))
    sim, controller = TennesseeEastmanProcess(), RickerMultiLoopController()
    measurements, _ = sim.reset(seed=float(seed))
    controller.reset(measurements, time=sim.time)
    rows = np.empty((count, len(TAGS)))
    rows[0, :MEASUREMENTS], rows[0, MEASUREMENTS:] = measurements, sim.state[38:50]
    for step in range(last_step):  # the control step from step * interval to (step + 1) * interval
        idv = vectors[np.searchsorted(firsts, step, side="right") - 1]
        action, _ = controller.compute_action(measurements, time=sim.time)
        result = sim.advance(action, control_interval=CONTROL_INTERVAL_H, disturbances=idv)
        measurements = result.measurements
        if result.shutdown_status["terminated"]:
            raise PlantShutdown(
                f"the plant shut down at hour {(step + 1) * CONTROL_INTERVAL_H:.3f} "
                f"({result.shutdown_status['message']})"
            )
        if (step + 2) % steps_per_sample == 0:
            k = (step + 2) // steps_per_sample
            rows[k, :MEASUREMENTS], rows[k, MEASUREMENTS:] = measurements, result.implemented_action
    return round_values(rows)


def round_values(values: np.ndarray) -> np.ndarray:
    """Values rounded to DIGITS significant digits, exactly as the text form writes them."""
    flat = [float(f"{v:.{DIGITS}g}") for v in np.asarray(values, dtype=np.float64).ravel()]
    return np.array(flat).reshape(np.shape(values))


def mean_samples(period_s: int) -> int:
    """How many samples a trailing mean covers."""
    return max(1, round(MEAN_HOURS * 3600 / period_s))


def trailing_mean(history: np.ndarray, count: int) -> float:
    """The unrounded trailing mean at the last sample of `history` (one point's samples so far).
    The live plant calls this sample by sample; `trailing_means` computes the same sums for a
    whole record at once (a contiguous run of `count` values, reduced the same way)."""
    return float(np.mean(history[-count:]))


def trailing_means(values: np.ndarray, period_s: int) -> np.ndarray:
    """Rows x MEAN_SOURCES: each fast point's trailing mean at every sample, rounded as the
    records are."""
    count = mean_samples(period_s)
    out = np.empty((len(values), len(MEAN_SOURCES)))
    for j, tag in enumerate(MEAN_SOURCES):
        column = np.ascontiguousarray(values[:, TAGS.index(tag)])
        head = min(count - 1, len(column))
        out[:head, j] = [trailing_mean(column[: i + 1], count) for i in range(head)]
        if len(column) >= count:
            out[head:, j] = np.lib.stride_tricks.sliding_window_view(column, count).mean(axis=1)
    return round_values(out)


def to_plant(values: np.ndarray, start_ms: int, period_s: int) -> PlantData:
    plant = PlantData()
    for j, tag in enumerate(TAGS):
        plant.add(Point(tag, values[:, j].copy(), start_ms, period_s * 1000))
    means = trailing_means(values, period_s)
    for j, tag in enumerate(MEAN_TAGS):
        plant.add(Point(tag, means[:, j].copy(), start_ms, period_s * 1000))
    return plant


def write_record(plant: PlantData, path: str | os.PathLike[str], meta: dict) -> Path:
    """Gzipped CSV: a "# " line of JSON with the run's arguments, a header (time, tags), one row
    per sample. Written to a temporary file first so parallel writers never expose a partial file."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    points = [plant[tag] for tag in TAGS]
    first = points[0]
    table = np.column_stack([p.values for p in points])
    text = io.StringIO()
    text.write("# " + json.dumps(meta, sort_keys=True) + "\n")
    text.write("time," + ",".join(TAGS) + "\n")
    for i, row in enumerate(table):
        stamp = format_time(first.start_ms + i * first.period_ms)
        text.write(stamp + "," + ",".join(f"{v:.{DIGITS}g}" for v in row) + "\n")
    # mtime 0 keeps the file's bytes a function of its content (shipped files stay reproducible).
    data = gzip.compress(text.getvalue().encode(), compresslevel=9, mtime=0)
    # A name of its own per writer; open() rather than mkstemp keeps the umask's permissions.
    tmp = path.with_name(f"{path.name}.{os.getpid()}.{uuid.uuid4().hex}.tmp")
    try:
        with writing(path, "TEP record"):
            with open(tmp, "wb") as fh:
                fh.write(data)
            os.replace(tmp, path)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise
    return path


def read_record(path: str | os.PathLike[str]) -> PlantData:
    """PlantData from a file that `write_record` wrote (start and period from its time column)."""
    plant, _ = read_record_with_meta(path)
    return plant


def read_record_with_meta(path) -> tuple[PlantData, dict]:
    with gzip.open(path, "rt", encoding="utf-8") as fh:
        first = fh.readline()
        if not first.startswith("# "):
            raise ValueError(f"{path}: not a TEP record (no metadata line)")
        meta = json.loads(first[2:])
        header = fh.readline().rstrip("\n").split(",")
        lines = fh.read().splitlines()
    if header[0] != "time" or tuple(header[1:]) != TAGS:
        raise ValueError(f"{path}: the header does not list the TEP tags in order")
    stamps = [line.partition(",")[0] for line in lines]
    table = np.loadtxt(
        io.StringIO("\n".join(line.partition(",")[2] for line in lines)), delimiter=",", ndmin=2
    )
    if len(stamps) < 2 or table.shape[1] != len(TAGS):
        raise ValueError(f"{path}: expected at least two rows of {len(TAGS)} values")
    start_ms, period_ms = to_ms(stamps[0]), to_ms(stamps[1]) - to_ms(stamps[0])
    expected = [format_time(start_ms + i * period_ms) for i in range(len(stamps))]
    if stamps != expected:
        raise ValueError(f"{path}: the time column is not evenly spaced")
    return to_plant(table, start_ms, period_ms // 1000), meta


def timed_simulation(hours: float, **kwargs) -> tuple[PlantData, float]:
    """The record and the seconds its simulation took (no cache), for the generation figures."""
    started = time.perf_counter()
    plant = simulate(hours, cache=False, **kwargs)
    return plant, time.perf_counter() - started
