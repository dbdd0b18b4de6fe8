"""Plant data for the simulated platform: named point series, time notation and table loading."""

from __future__ import annotations

import datetime as _dt
import os
import re
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass, field

import numpy as np

from corvane_kit.tables import read_table

#: Sampling period of one table row unless told otherwise: five minutes, in milliseconds.
DEFAULT_PERIOD_MS = 300_000

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
# strptime alone accepts "2026-1-5 8:0:0"; the services only speak the zero-padded form.
_TIME_RE = re.compile(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}")
# What a user may write: that form or ISO 8601's extended one ("T" or a space before the time,
# the seconds or the whole time left out, a "Z" or an offset from UTC after it).
_ISO_RE = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})"
    r"(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?"
    r" ?(?:(Z)|([+-])(\d{2})(?::?(\d{2}))?)?)?",
    re.IGNORECASE,
)
#: Shown wherever a time is refused: what the accepted forms look like.
TIME_EXAMPLES = (
    "e.g. 2026-03-06 12:00:00, 2026-03-06T12:00:00Z, 2026-03-06 12:00+01:00 or "
    "2026-03-06; without an offset a time is UTC"
)
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.UTC)


class TimeFormatError(ValueError):
    """A time text is not in a notation this side reads."""


def parse_time(text: str | _dt.date) -> int:
    """Epoch milliseconds of a time a user wrote: "YYYY-MM-DD HH:MM:SS" or ISO 8601 (a date alone
    is its midnight); without an offset it is UTC, as every time of the platform. A date or
    datetime object (a TOML file's own times) is taken as it is, naive as UTC."""
    if isinstance(text, _dt.datetime):
        return to_ms(text)
    if isinstance(text, _dt.date):
        return to_ms(_dt.datetime(text.year, text.month, text.day))
    if not isinstance(text, str):
        raise TimeFormatError(f"time {_shown(text)} is not a time ({TIME_EXAMPLES})")
    stripped = text.strip()
    if _TIME_RE.fullmatch(stripped):  # the platform's own notation, the common case
        return _parsed(text, stripped)
    match = _ISO_RE.fullmatch(stripped)
    if not match:
        raise TimeFormatError(
            f"time {_shown(text)} is not in the form YYYY-MM-DD HH:MM:SS or ISO 8601 ({TIME_EXAMPLES})"
        )
    year, month, day, hour, minute, second, fraction, _, sign, off_h, off_m = match.groups()
    if fraction and int(fraction):
        raise TimeFormatError(
            f"time {_shown(text)} has a fraction of a second; the platform's "
            f"times are whole seconds ({TIME_EXAMPLES})"
        )
    try:
        moment = _dt.datetime(
            int(year), int(month), int(day), int(hour or 0), int(minute or 0), int(second or 0)
        )
        if int(off_h or 0) > 23 or int(off_m or 0) > 59:
            raise ValueError(f"the offset {sign}{off_h}:{off_m or '00'} is not one from -23:59 to +23:59")
    except ValueError as exc:
        raise TimeFormatError(f"time {_shown(text)} is not a valid date and time: {exc}") from None
    offset_ms = (int(off_h or 0) * 60 + int(off_m or 0)) * 60_000
    return to_ms(moment) - (offset_ms if sign == "+" else -offset_ms)


def parse_wire_time(text: str) -> int:
    """Epoch milliseconds (UTC) of a time in a request to the services: exactly their notation
    "YYYY-MM-DD HH:MM:SS", naive."""
    if not isinstance(text, str) or not _TIME_RE.fullmatch(text.strip()):
        raise TimeFormatError(f"time {text!r} is not in the form YYYY-MM-DD HH:MM:SS")
    return _parsed(text, text.strip())


def _shown(value) -> str:
    """A refused time as its message quotes it: its repr, cut short."""
    text = repr(value)
    return text if len(text) <= 40 else text[:36] + "..."


def _parsed(text: str, stripped: str) -> int:
    try:
        moment = _dt.datetime.strptime(stripped, TIME_FORMAT)
    except ValueError as exc:
        raise TimeFormatError(f"time {text!r} is not a valid date and time: {exc}") from None
    return to_ms(moment)


def to_ms(moment: str | int | _dt.datetime) -> int:
    """Epoch milliseconds from a time text, an epoch-ms integer or a datetime (naive = UTC)."""
    if isinstance(moment, str):
        return parse_time(moment)
    if isinstance(moment, _dt.datetime):
        if moment.tzinfo is None:
            moment = moment.replace(tzinfo=_dt.UTC)
        return (moment - _EPOCH) // _dt.timedelta(milliseconds=1)
    if isinstance(moment, (int, np.integer)) and not isinstance(moment, bool):
        return int(moment)
    raise TypeError(f"cannot read {moment!r} as a time")


def format_time(ms: int) -> str:
    """The "YYYY-MM-DD HH:MM:SS" text (UTC) of epoch milliseconds."""
    return (_EPOCH + _dt.timedelta(milliseconds=int(ms))).strftime(TIME_FORMAT)


def instants(start_ms: int, end_ms: int, period_ms: int) -> np.ndarray:
    """Sample instants start, start+period, ... strictly before end (half-open piece)."""
    if period_ms <= 0:
        raise ValueError("sampling period must be positive")
    if end_ms <= start_ms:
        return np.empty(0, dtype=np.int64)
    return np.arange(start_ms, end_ms, period_ms, dtype=np.int64)


def count_instants(start_ms: int, end_ms: int, period_ms: int) -> int:
    """How many instants `instants` would return, without building them."""
    if end_ms <= start_ms:
        return 0
    return -(-(end_ms - start_ms) // period_ms)


@dataclass
class Point:
    """One named series: samples every `period_ms` from `start_ms`; NaN marks a missing sample.

    `dead_band` is the tolerance used by the cleaning service's frozen-value check.
    """

    name: str
    values: np.ndarray
    start_ms: int
    period_ms: int = DEFAULT_PERIOD_MS
    dead_band: float = 0.0

    def __post_init__(self) -> None:
        self.values = np.asarray(self.values, dtype=np.float64).reshape(-1)
        self.start_ms = to_ms(self.start_ms)
        self.period_ms = int(self.period_ms)
        if self.period_ms <= 0:
            raise ValueError(f"point {self.name!r}: period must be positive")
        if not self.dead_band >= 0:
            raise ValueError(f"point {self.name!r}: dead band must be >= 0")

    @property
    def end_ms(self) -> int:
        """First instant after the last sample's hold interval."""
        return self.start_ms + len(self.values) * self.period_ms

    def value_at(self, times: np.ndarray) -> np.ndarray:
        """Sample-and-hold values at `times` (epoch ms); NaN outside the series."""
        times = np.asarray(times, dtype=np.int64)
        idx = np.floor_divide(times - self.start_ms, self.period_ms)
        inside = (idx >= 0) & (idx < len(self.values))
        out = np.full(times.shape, np.nan)
        out[inside] = self.values[idx[inside]]
        return out


@dataclass
class PlantData:
    """An ordered collection of points, looked up by name."""

    points: dict[str, Point] = field(default_factory=dict)

    def add(self, point: Point) -> Point:
        if point.name in self.points:
            raise ValueError(f"duplicate point name {point.name!r}")
        self.points[point.name] = point
        return point

    @property
    def names(self) -> list[str]:
        return list(self.points)

    def __contains__(self, name: object) -> bool:
        return name in self.points

    def __getitem__(self, name: str) -> Point:
        return self.points[name]

    def __iter__(self) -> Iterator[Point]:
        return iter(self.points.values())

    def __len__(self) -> int:
        return len(self.points)

    def known_end_ms(self) -> int | None:
        """End (exclusive) of the data that exist so far; None for a finished record. A plant
        whose data still grow answers every request only up to there, as a historian would."""
        return None

    def clip_end(self, end_ms: int) -> int:
        known = self.known_end_ms()
        return end_ms if known is None else min(end_ms, known)

    def set_dead_band(self, name: str, band: float) -> None:
        if not band >= 0:
            raise ValueError("dead band must be >= 0")
        self.points[name].dead_band = float(band)

    @classmethod
    def from_arrays(
        cls,
        columns: Mapping[str, Iterable[float | None]],
        start: str | int | _dt.datetime = "2026-01-05 00:00:00",
        period_ms: int = DEFAULT_PERIOD_MS,
        dead_bands: Mapping[str, float] | None = None,
    ) -> PlantData:
        """Points sharing one start and period; None or NaN values are missing samples."""
        plant = cls()
        start_ms = to_ms(start)
        for name, vals in columns.items():
            arr = np.array([np.nan if v is None else v for v in vals], dtype=np.float64)
            plant.add(Point(name, arr, start_ms, period_ms, float((dead_bands or {}).get(name, 0.0))))
        return plant

    @classmethod
    def from_table(
        cls,
        path: str | os.PathLike[str],
        start: str | int | _dt.datetime = "2026-01-05 00:00:00",
        period_ms: int = DEFAULT_PERIOD_MS,
        names: Mapping[str, str] | None = None,
        prefix: str = "",
        dead_bands: Mapping[str, float] | None = None,
    ) -> PlantData:
        """Load a whitespace-separated table with one header line; one row per period.

        `names` renames header columns to tag names (unlisted columns keep their name,
        then `prefix` is put in front); `dead_bands` is keyed by the final tag names.
        """
        table = read_table(path, missing="keep")
        header = table.names
        names = dict(names or {})
        unknown = set(names) - set(header)
        if unknown:
            raise ValueError(f"{path}: --names refers to unknown column(s) {sorted(unknown)}")
        table = table.rows
        columns = {prefix + names.get(col, col): table[:, i] for i, col in enumerate(header)}
        return cls.from_arrays(columns, start, period_ms, dead_bands)


def parse_names(text: str) -> dict[str, str]:
    """Read "u1=TAG1,u2=TAG2" into a column -> tag mapping."""
    mapping: dict[str, str] = {}
    for part in filter(None, (p.strip() for p in text.split(","))):
        col, sep, tag = part.partition("=")
        if not sep or not col.strip() or not tag.strip():
            raise ValueError(f"bad name mapping {part!r}; expected COLUMN=TAG")
        mapping[col.strip()] = tag.strip()
    return mapping
