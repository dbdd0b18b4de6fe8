"""The historian service's answer: one point sampled over [StartingTime, TerminalTime)."""

from __future__ import annotations

import numpy as np

from corvane_kit.vocabulary import TimeFormatError, parse_wire_time

from .cleaning import MAX_INSTANTS, RequestError, parse_positive_int
from .plant import PlantData, count_instants, instants


def sample_rows(plant: PlantData, params: dict[str, str]) -> list[list]:
    """Rows [epoch_ms, value-or-None] for a GetSamplingValueArrayFloat request."""
    name = params.get("ItemName")
    if name is None:
        raise RequestError("missing parameter ItemName")
    try:
        start = parse_wire_time(_required(params, "StartingTime"))
        end = parse_wire_time(_required(params, "TerminalTime"))
    except TimeFormatError as exc:
        raise RequestError(str(exc)) from None
    if name not in plant:
        raise RequestError(f"unknown point {name!r}", status=404)
    point = plant[name]
    period = parse_positive_int(params.get("SamplingPeriod"), point.period_ms)
    if count_instants(start, end, period) > MAX_INSTANTS:
        raise RequestError(f"request covers more than {MAX_INSTANTS} samples")
    times = instants(start, plant.clip_end(end), period)
    values = point.value_at(times)
    cells = np.where(np.isfinite(values), values, None).tolist()
    return [list(row) for row in zip(times.tolist(), cells, strict=True)]


def _required(params: dict[str, str], key: str) -> str:
    if key not in params:
        raise RequestError(f"missing parameter {key}")
    return params[key]
