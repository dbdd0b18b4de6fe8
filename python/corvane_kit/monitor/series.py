"""The series a sensor's charts draw, of bounded size whatever the history: the windows themselves
over a short span, else a min/max envelope per time bucket.

Buckets are kept beside the rows (the store's chart_buckets table) at two widths, LEVELS windows
each, and made again only where new windows were assessed; a chart over any span reads at most
about RAW_LIMIT of them. Per bucket and figure they hold the lowest and the highest window and the
first window beyond the chart's limit, so a chart drawn from them keeps every excursion, and
every alarm window's bucket, visible. The same buckets are made from an assessment's rows in
memory (`MemorySeries`), so the pages drawn from either are alike.
"""

from __future__ import annotations

import functools
import json
import math
from dataclasses import dataclass, field

from corvane_kit.vocabulary import format_time
from corvane_kit.vocabulary import parse_time as _parse_time

# The same window starts are read by every chart of a page, and by the next page.
parse_time = functools.lru_cache(maxsize=1 << 16)(_parse_time)

# Windows per bucket of each level; a span of up to RAW_LIMIT windows is drawn window by window.
LEVELS = (32, 1024)
RAW_LIMIT = 600
CHART_FIGURES = ("rmse", "ewma", "bias", "t2", "q", "range", "sample")
ROW_COLUMNS = (
    "start",
    "status",
    "rmse",
    "bias",
    "t2",
    "t2_limit",
    "q",
    "q_limit",
    "ewma",
    "alarm_kind",
    "beyond_normal",
    "furthest",
    "inputs_alarm_at",
)


@dataclass
class Series:
    """Points of one chart in time order (x: window mid-time, ms; y NaN where a window has no
    figure), the windows with a figure in the span, the no-data marks, and how far apart
    points may lie and still be joined."""

    xs: list[float] = field(default_factory=list)
    ys: list[float] = field(default_factory=list)
    out: list[bool] = field(default_factory=list)
    windows: int = 0
    no_data_x: list[float] = field(default_factory=list)
    step_ms: float = 0.0
    # Drawn from buckets: per alarm kind and run of neighbouring buckets holding alarm windows of
    # it (kind, first and last start of those windows, how many), what the charts shade instead
    # of each episode: at most one per bucket and kind. None: window by window.
    alarms: list[tuple[str, str, str, int]] | None = None


def _finite(v) -> bool:
    return v is not None and math.isfinite(v)


def range_distance(beyond_normal, furthest) -> float | None:
    """The range test's figure of a window: how many training ranges its furthest input lies
    outside both the training range and the normal data's reach (rows of older runs without
    `beyond_normal`: outside the training range), 0.0 inside; None without input figures."""
    text = beyond_normal if beyond_normal is not None else furthest
    if text is None:
        return None
    tag, _, value = text.rpartition(" ")
    try:
        return float(value) if tag else 0.0
    except ValueError:
        return None


def sample_hours(start: str, alarm_at) -> float | None:
    """Hours from a window's start to the sample that raised its sample-level alarm (None: none)."""
    return (parse_time(alarm_at) - parse_time(start)) / 3_600_000 if alarm_at else None


def row_points(values: tuple, limits, range_out: float = 0.0) -> dict[str, tuple[float | None, bool]]:
    """One window's value and out flag on each chart, from its ROW_COLUMNS values, the residual
    limits (charts.Limits or None) and the range test's limit (0: off)."""
    start, status, rmse, bias, t2, t2_lim, q, q_lim, ewma = values[:9]
    beyond_normal, furthest, alarm_at = values[10:13]
    good = status in ("ok", "alarm")
    charted = ewma is not None and limits is not None
    inputs = good and all(_finite(v) for v in (t2, t2_lim, q, q_lim))
    far = range_distance(beyond_normal, furthest) if inputs else None
    at = sample_hours(start, alarm_at) if good else None
    return {
        "rmse": (rmse if good and _finite(rmse) else None, charted and rmse > limits.rmse_high),
        "ewma": (
            ewma if charted else None,
            charted and not limits.ewma_low <= ewma <= limits.ewma_high,
        ),
        "bias": (bias if good and _finite(bias) else None, False),
        "t2": (t2 if good and _finite(t2) else None, inputs and t2 > t2_lim),
        "q": (q if good and _finite(q) else None, inputs and q > q_lim),
        "range": (far, far is not None and range_out > 0 and far > range_out),
        # Every point is a sample that crossed its limit: the window's first such.
        "sample": (at, at is not None),
    }


def _empty() -> dict:
    return {"n": 0, "nd": None, "al": {}, **{f: None for f in CHART_FIGURES}}


def _alarm(bucket: dict, kind: str, first: str, last: str, count: int) -> None:
    got = bucket["al"].get(kind)
    if got is None:
        bucket["al"][kind] = [first, last, count]
    else:
        got[0], got[1], got[2] = min(got[0], first), max(got[1], last), got[2] + count


def _take(bucket: dict, fig: str, lo, hi, flag, count: int) -> None:
    """Merges a figure's (y, start, out) lowest, highest and first flagged point into a bucket;
    ties go to the earlier window."""
    got = bucket[fig]
    if got is None:
        bucket[fig] = [lo, hi, flag, count]
        return
    if lo[0] < got[0][0] or (lo[0] == got[0][0] and lo[1] < got[0][1]):
        got[0] = lo
    if hi[0] > got[1][0] or (hi[0] == got[1][0] and hi[1] < got[1][1]):
        got[1] = hi
    if flag is not None and (got[2] is None or flag[1] < got[2][1]):
        got[2] = flag
    got[3] += count


def add_row(bucket: dict, values: tuple, limits, range_out: float = 0.0) -> None:
    start, status = values[0], values[1]
    bucket["n"] += 1
    if status == "no-data" and (bucket["nd"] is None or start < bucket["nd"]):
        bucket["nd"] = start
    for kind in values[9].split("+") if values[9] else ():
        _alarm(bucket, kind, start, start, 1)
    for fig, (y, out) in row_points(values, limits, range_out).items():
        if y is not None:
            p = [y, start, out]
            _take(bucket, fig, p, p, p if out else None, 1)


def merge(into: dict, other: dict) -> None:
    into["n"] += other["n"]
    if other["nd"] is not None and (into["nd"] is None or other["nd"] < into["nd"]):
        into["nd"] = other["nd"]
    for kind, (first, last, count) in other["al"].items():
        _alarm(into, kind, first, last, count)
    for fig in CHART_FIGURES:
        if other.get(fig) is not None:
            _take(into, fig, *other[fig])


class Grid:
    """A sensor's bucket numbering: bucket b of a level holds the windows starting from
    anchor + b * width on."""

    def __init__(self, sensor):
        self.anchor, self.step, self.window = sensor.baseline[0], sensor.step_ms, sensor.window_ms
        self.range_out = sensor.chart.range_out

    def index(self, start: str, level: int) -> int:
        return (parse_time(start) - self.anchor) // (LEVELS[level] * self.step)

    def start_of(self, b: int, level: int) -> str:
        return format_time(self.anchor + b * LEVELS[level] * self.step)


def buckets_of(rows, grid: Grid, limits, level: int = 0) -> dict[int, dict]:
    """Level-`level` buckets of rows (ROW_COLUMNS values) in time order."""
    out: dict[int, dict] = {}
    for values in rows:
        b = grid.index(values[0], level)
        add_row(out.setdefault(b, _empty()), values, limits, grid.range_out)
    return out


def coarser(fine: dict[int, dict], level: int) -> dict[int, dict]:
    """The level buckets made of the finer level's (`level` - 1)."""
    k = LEVELS[level] // LEVELS[level - 1]
    out: dict[int, dict] = {}
    for b in sorted(fine):
        merge(out.setdefault(b // k, _empty()), fine[b])
    return out


def alarm_runs(buckets) -> list[tuple[str, str, str, int]]:
    """Per alarm kind, one shade per run of neighbouring buckets holding alarm windows of it
    ((index, bucket) pairs in order): its kind, first and last alarm window and how many, in
    time order. However full the buckets, at most one per bucket and kind."""
    alarms: list[tuple[str, str, str, int]] = []
    runs: dict[str, list] = {}  # kind -> [first, last, count, the run's last bucket]
    for index, b in buckets:
        for kind, (first, last, count) in b["al"].items():
            run = runs.get(kind)
            if run is not None and run[3] == index - 1:
                run[1], run[2], run[3] = last, run[2] + count, index
            else:
                if run is not None:
                    alarms.append((kind, run[0], run[1], run[2]))
                runs[kind] = [first, last, count, index]
    alarms.extend((kind, run[0], run[1], run[2]) for kind, run in runs.items())
    return sorted(alarms, key=lambda a: (a[1], a[0]))


def _bucket_points(buckets, fig: str, grid: Grid, x0: float, x1: float, width: int, alarms) -> Series:
    """The points of (index, bucket) pairs in order: each bucket's lowest, highest and first
    flagged point; `alarms`: the buckets' `alarm_runs`."""
    series = Series(step_ms=2.0 * width * grid.step, alarms=alarms)
    half = grid.window / 2
    points: dict[str, tuple[float, bool]] = {}
    for _, b in buckets:
        got = b.get(fig)  # buckets made before a chart was added have none of it
        if b["nd"] is not None and x0 <= parse_time(b["nd"]) + half <= x1:
            series.no_data_x.append(parse_time(b["nd"]) + half)
        if got is None:
            continue
        series.windows += got[3]
        for p in got[:3]:
            if p is not None:
                y, start, out = p
                points[start] = (y, out or points.get(start, (y, False))[1])
    for start in sorted(points):
        x = parse_time(start) + half
        if x0 <= x <= x1:
            series.xs.append(x)
            series.ys.append(points[start][0])
            series.out.append(points[start][1])
    return series


def _raw_points(rows, fig: str, grid: Grid, x0: float, x1: float, limits) -> Series:
    series = Series(step_ms=float(grid.step))
    half = grid.window / 2
    for values in rows:
        x = parse_time(values[0]) + half
        if not x0 <= x <= x1:
            continue
        y, out = row_points(values, limits, grid.range_out)[fig]
        if values[1] == "no-data":
            series.no_data_x.append(x)
        series.xs.append(x)
        series.ys.append(math.nan if y is None else y)
        series.out.append(out)
        series.windows += y is not None
    return series


def level_for(grid: Grid, x0: float, x1: float) -> int | None:
    """The bucket level a span is drawn from (None: window by window)."""
    windows = (x1 - x0) / grid.step
    if windows <= RAW_LIMIT:
        return None
    return next((i for i, k in enumerate(LEVELS) if windows / k <= RAW_LIMIT), len(LEVELS) - 1)


class MemorySeries:
    """Chart series of an assessment's rows (text rows with their EWMA, see assessment.assess)."""

    def __init__(self, sensor, rows, limits):
        self.grid, self.limits = Grid(sensor), limits
        self.rows = [values_of(r) for r in rows]
        self._levels: dict[int, dict[int, dict]] = {}

    def level(self, level: int) -> dict[int, dict]:
        if level not in self._levels:
            self._levels[level] = (
                buckets_of(self.rows, self.grid, self.limits, 0)
                if level == 0
                else coarser(self.level(level - 1), level)
            )
        return self._levels[level]

    def chart(self, fig: str, x0: float, x1: float) -> Series:
        level = level_for(self.grid, x0, x1)
        if level is None:
            return _raw_points(self.rows, fig, self.grid, x0, x1, self.limits)
        lo, hi = self._index_span(x0, x1, level)
        got = self.level(level)
        buckets = [(b, got[b]) for b in sorted(got) if lo <= b <= hi]
        return _bucket_points(buckets, fig, self.grid, x0, x1, LEVELS[level], alarm_runs(buckets))

    def _index_span(self, x0: float, x1: float, level: int) -> tuple[int, int]:
        half = self.grid.window / 2
        return (
            self.grid.index(format_time(int(x0 - half)), level),
            self.grid.index(format_time(int(x1 - half)), level),
        )


def values_of(row: dict) -> tuple:
    """A text row (with its EWMA) as ROW_COLUMNS values."""

    def num(key):
        v = row.get(key, "")
        if v in ("", None):
            return None
        v = float(v)
        return None if math.isnan(v) else v

    return (
        row["start"],
        row["status"],
        num("rmse"),
        num("bias"),
        num("t2"),
        num("t2_limit"),
        num("q"),
        num("q_limit"),
        row.get("ewma"),
        row.get("alarm_kind", ""),
        row.get("beyond_normal"),
        row.get("furthest"),
        row.get("inputs_alarm_at") or None,
    )


# -- kept in the store -----------------------------------------------------------------------

_SELECT = "SELECT " + ", ".join(f'"{c}"' for c in ROW_COLUMNS) + " FROM windows WHERE sensor = ?"


def rebuild(db, sensor, limits, from_start: str | None = None) -> None:
    """Makes the sensor's buckets again from `from_start` on (None: all of them), inside the
    caller's transaction."""
    grid = Grid(sensor)
    name = sensor.name
    if from_start is None:
        db.execute("DELETE FROM chart_buckets WHERE sensor = ?", (name,))
        lower: list[str | None] = [None, None]
    else:
        b1 = grid.index(from_start, 0)
        b2 = grid.index(from_start, 1)
        lower = [grid.start_of(b1, 0), grid.start_of(b2, 1)]
        db.execute("DELETE FROM chart_buckets WHERE sensor = ? AND level = 0 AND bucket >= ?", (name, b1))
        db.execute("DELETE FROM chart_buckets WHERE sensor = ? AND level = 1 AND bucket >= ?", (name, b2))
    sql, args = _SELECT, [name]
    if lower[0] is not None:
        sql += " AND start >= ?"
        args.append(lower[0])
    fine = buckets_of(db.execute(sql + " ORDER BY start", args), grid, limits, 0)
    _write(db, name, 0, fine)
    # The coarse buckets from the fine ones, the earlier fine ones of the first read back.
    if lower[1] is not None:
        k = LEVELS[1] // LEVELS[0]
        first = grid.index(lower[1], 1) * k
        for b, data in db.execute(
            "SELECT bucket, data FROM chart_buckets WHERE sensor = ? AND level = 0 AND bucket >= ? "
            "AND bucket < ?",
            (name, first, b1),
        ):
            fine[b] = json.loads(data)
    _write(db, name, 1, coarser(fine, 1))


def _write(db, name: str, level: int, buckets: dict[int, dict]) -> None:
    db.executemany(
        "INSERT OR REPLACE INTO chart_buckets VALUES (?, ?, ?, ?)",
        [(name, level, b, json.dumps(d, allow_nan=False)) for b, d in buckets.items()],
    )


class StoredSeries:
    """Chart series read from the store: the rows of a short span, else the kept buckets (read
    once for all the charts of a sensor)."""

    def __init__(self, db, sensor, limits):
        self.db, self.sensor, self.grid, self.limits = db, sensor, Grid(sensor), limits
        self._read: dict[tuple, list] = {}

    def chart(self, fig: str, x0: float, x1: float) -> Series:
        if self.db is None:
            return Series()
        half = self.grid.window / 2
        level = level_for(self.grid, x0, x1)
        lo, hi = format_time(int(x0 - half)), format_time(int(x1 - half))
        if level is None:
            key: tuple = (None, lo, hi)
            if key not in self._read:
                self._read[key] = self.db.execute(
                    _SELECT + " AND start BETWEEN ? AND ? ORDER BY start", (self.sensor.name, lo, hi)
                ).fetchall()
            return _raw_points(self._read[key], fig, self.grid, x0, x1, self.limits)
        key = (level, self.grid.index(lo, level), self.grid.index(hi, level))
        if key not in self._read:
            buckets = [
                (b, json.loads(d))
                for b, d in self.db.execute(
                    "SELECT bucket, data FROM chart_buckets WHERE sensor = ? AND level = ? AND bucket "
                    "BETWEEN ? AND ? ORDER BY bucket",
                    (self.sensor.name, *key),
                )
            ]
            self._read[key] = [buckets, alarm_runs(buckets)]
        buckets, alarms = self._read[key]
        return _bucket_points(buckets, fig, self.grid, x0, x1, LEVELS[level], alarms)
