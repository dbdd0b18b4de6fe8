"""The residual alarm: the sensor disagrees with its analyzer. Each window's RMSE against its
limit and the EWMA of its bias against its limits, both from the baseline's windows (pooled with
the sensor's normal data), in m of the last n windows. See `alarms` for what a kind provides."""

from __future__ import annotations

import dataclasses

from corvane_kit.monitor import charts
from corvane_kit.monitor.store import number

MEANING = (
    "the sensor disagrees with its analyzer: its window RMSE is above its limit, or the EWMA "
    "of its window bias has left its limits, in m of the last n windows"
)
FILL = "#ffcdd2"
CHARTS = ("rmse", "ewma", "bias")
NAMES = "moved"


def start(sensor, baseline: list[dict], normal=None) -> dict:
    limits = charts.baseline_limits(
        [number(r["bias"]) for r in baseline], [number(r["rmse"]) for r in baseline], sensor.chart, normal
    )
    kept = None if limits is None else {**dataclasses.asdict(limits), "sources": list(limits.sources)}
    return {"limits": kept, "z": None, "recent": []}


def limits_of(state: dict | None) -> charts.Limits | None:
    got = None if state is None else state["limits"]
    return None if got is None else charts.Limits(**{**got, "sources": tuple(got["sources"])})


def judge(sensor, state: dict, rows: list[dict], good: list[bool]):
    """The residual charts' states (each row gets the EWMA it reached: `ewma`, None where not
    charted) and the state after them."""
    limits = limits_of(state)
    state = dict(state)
    if limits is None:
        found = [None] * len(rows)
    else:
        found, state["z"], state["recent"] = charts.run_charts_on(
            [number(r["bias"]) if g else None for r, g in zip(rows, good, strict=True)],
            [number(r["rmse"]) if g else None for r, g in zip(rows, good, strict=True)],
            limits,
            sensor.chart,
            state["z"],
            state["recent"],
        )
    for row, st in zip(rows, found, strict=True):
        row["ewma"] = st.ewma if st is not None else None
    return found, state


def ready(state: dict) -> bool:
    return state["limits"] is not None


def left(row: dict) -> None:
    return None
