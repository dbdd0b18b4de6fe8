"""Plant data for the simulated platform: named point series, their sampling and table loading."""

from __future__ import annotations

import datetime as _dt
import os
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass, field

import numpy as np

from corvane_kit.tables import read_table
from corvane_kit.vocabulary import DEFAULT_PERIOD_MS, to_ms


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
