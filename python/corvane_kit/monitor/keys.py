"""How a fleet file's values are checked: a checker per key (`Key`) reads one value of the entry
being read (`Reading`) and returns the field's value or raises `InvalidValue` with one line per fault."""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any


def shown(value) -> str:
    """A value as a message quotes it: its repr, cut short."""
    text = repr(value)
    return text if len(text) <= 40 else text[:36] + "..."


class InvalidValue(ValueError):
    """Faults of one value; each line is read after the key's name ("types has 2 entries ...")."""

    def __init__(self, *lines: str):
        super().__init__("; ".join(lines))
        self.lines = lines


@dataclass
class Reading:
    """One sensor entry being read: where it stands (for the messages), the file's folder, the
    model documents read so far (one read per file) and the fields accepted so far."""

    where: str
    base: Path
    documents: dict
    accepted: dict = field(default_factory=dict)

    @property
    def n(self) -> int | None:
        """The number of points, once they are accepted (the per-point lists are checked
        against it)."""
        points = self.accepted.get("points")
        return None if points is None else len(points)

    def count(self, entries: tuple) -> tuple:
        if self.n is not None and len(entries) != self.n:
            raise InvalidValue(f"has {len(entries)} entries for {self.n} points")
        return entries


@dataclass(frozen=True)
class Key:
    """A sensor key: the Sensor field it fills ("group.part" for a part of a grouped field) and its
    checker. The checker gets the value (None when an optional key is absent) and the Reading,
    and returns the field's value or raises InvalidValue.
    Keys are checked in table order, so a checker may look at the fields of the keys above it."""

    field: str
    check: Callable[[Any, Reading], Any]
    required: bool = True


def seconds_up_to(
    most: float, note: str = "", default: float | None = None
) -> Callable[[Any, Reading | None], float]:
    """A checker of a number of seconds above 0 and at most `most`; `default` when absent."""

    def check(value, r) -> float:
        if value is None and default is not None:
            return default
        if (
            isinstance(value, bool)
            or not isinstance(value, (int, float))
            or not math.isfinite(value)
            or not 0 < value <= most
        ):
            raise InvalidValue(
                f"must be a number of seconds above 0 and at most {most:g}{note}, not {shown(value)}"
            )
        return float(value)

    return check
