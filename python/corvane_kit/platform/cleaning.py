"""The cleaning service's data rules: parse its parameters, sample, filter and align the points."""

from __future__ import annotations

import ast
import itertools
from dataclasses import dataclass

import numpy as np

from corvane_kit.vocabulary import (
    CLEANED_NAMES,
    CLEANED_ROWS,
    CLEANED_TIMES,
    DEFAULT_PERIOD_MS,
    FROZEN_RUN,
    TimeFormatError,
    parse_wire_time,
)

from .constraint import Constraint, ConstraintError
from .plant import PlantData, count_instants, instants

# Bounds the work one request may cause (instants summed over all pieces).
MAX_INSTANTS = 2_000_000
_MAX_LITERAL_CHARS = 1_000_000


class RequestError(ValueError):
    """A request the service answers with HTTP `status` and this message as text."""

    def __init__(self, message: str, status: int = 400):
        super().__init__(message)
        self.status = status


@dataclass(frozen=True)
class Item:
    name: str
    clear_dead_zone: bool


def parse_literal_list(text: str | None, what: str) -> list[dict[str, str]]:
    """Read Python-literal text as a list of dicts of str, safely (ast.literal_eval)."""
    if text is None:
        raise RequestError(f"missing parameter {what}")
    if len(text) > _MAX_LITERAL_CHARS:
        raise RequestError(f"{what} is too long")
    try:
        value = ast.literal_eval(text.strip())
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError) as exc:
        raise RequestError(f"{what} is not a Python literal list: {exc}") from None
    if not isinstance(value, list) or not all(isinstance(d, dict) for d in value):
        raise RequestError(f"{what} must be a list of dicts, got {type(value).__name__}")
    for d in value:
        for k, v in d.items():
            if not isinstance(k, str) or not isinstance(v, str):
                raise RequestError(f"{what}: every key and value must be a string, got {k!r}: {v!r}")
    return value


def parse_items(text: str | None, plant: PlantData) -> list[Item]:
    entries = parse_literal_list(text, "ItemsInfo")
    if not entries:
        raise RequestError("ItemsInfo lists no points")
    items = []
    for d in entries:
        if "ItemName" not in d:
            raise RequestError(f"ItemsInfo entry without ItemName: {d!r}")
        name = d["ItemName"]
        if name not in plant:
            raise RequestError(f"unknown point {name!r} in ItemsInfo")
        items.append(Item(name, d.get("ClearDeadZone", "false").strip().lower() == "true"))
    return items


def parse_pieces(text: str | None) -> list[tuple[int, int]]:
    pieces = []
    for d in parse_literal_list(text, "SamplingTimePeriods"):
        try:
            pieces.append((parse_wire_time(d["StartingTime"]), parse_wire_time(d["TerminalTime"])))
        except KeyError as exc:
            raise RequestError(f"SamplingTimePeriods entry without {exc.args[0]}: {d!r}") from None
        except TimeFormatError as exc:
            raise RequestError(f"SamplingTimePeriods: {exc}") from None
    return pieces


def parse_positive_int(text: str | None, default: int, minimum: int = 1) -> int:
    """An integer parameter; missing or invalid text gives the default."""
    try:
        value = int(str(text).strip())
    except ValueError:
        return default
    return value if value >= minimum else default


def frozen_mask(values: np.ndarray, band: float, dcount: int) -> np.ndarray:
    """True at samples that belong to a frozen run.

    Runs are formed left to right: a run starts at the first sample not in the previous run
    and extends while each value stays within `band` of the run's first value; a missing
    sample ends a run. Runs of at least `dcount` samples are frozen.
    """
    n = len(values)
    out = np.zeros(n, dtype=bool)
    i = 0
    while i < n:
        if np.isnan(values[i]):
            i += 1
            continue
        first, j = values[i], i + 1
        while j < n and not np.isnan(values[j]) and abs(values[j] - first) <= band:
            j += 1
        if j - i >= dcount:
            out[i:j] = True
        i = j
    return out


def clean(plant: PlantData, params: dict[str, str]) -> dict:
    """Answer one GetCleaningData request (decoded parameters) as the JSON object to send."""
    items = parse_items(params.get("ItemsInfo"), plant)
    pieces = parse_pieces(params.get("SamplingTimePeriods"))
    try:
        constraint = Constraint(params.get("Constraint") or "")
    except ConstraintError as exc:
        raise RequestError(f"malformed Constraint: {exc}") from None
    for ref in constraint.references:
        if ref not in plant:
            raise RequestError(f"Constraint refers to unknown point {ref!r}")
    period = parse_positive_int(params.get("SamplingPeriod"), DEFAULT_PERIOD_MS)
    dcount = parse_positive_int(params.get("DCount"), FROZEN_RUN, minimum=2)
    if sum(count_instants(a, b, period) for a, b in pieces) > MAX_INSTANTS:
        raise RequestError(f"request covers more than {MAX_INSTANTS} samples")

    needed = list(dict.fromkeys([it.name for it in items] + constraint.references))
    # All pieces are sampled, filtered and constrained at once (every rule but the frozen-value
    # check is per instant); a frozen run never crosses a piece's bounds, so that check goes piece
    # by piece.
    parts = [instants(start, plant.clip_end(end), period) for start, end in pieces]
    times = np.concatenate(parts) if parts else np.empty(0, dtype=np.int64)
    env = {name: plant[name].value_at(times) for name in needed}
    keep = np.ones(len(times), dtype=bool)
    for name in needed:
        keep &= np.isfinite(env[name])
    keep &= constraint.evaluate(env, len(times))
    frozen = [it for it in items if it.clear_dead_zone]
    if frozen:
        bounds = np.cumsum([0] + [len(t) for t in parts])
        for it in frozen:
            band = plant[it.name].dead_band
            for a, b in itertools.pairwise(bounds):
                keep[a:b] &= ~frozen_mask(env[it.name][a:b], band, dcount)
    return {
        CLEANED_ROWS: [env[it.name][keep].tolist() for it in items],
        CLEANED_TIMES: times[keep].tolist(),
        CLEANED_NAMES: [it.name for it in items],
    }
