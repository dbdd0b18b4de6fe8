"""A kind of alarm as a user adds one (the tests register it in `alarms.KINDS`): the window bias
more than 3 baseline standard deviations from the baseline's mean, in 2 windows with figures
running."""

from __future__ import annotations

import math
import statistics
from dataclasses import dataclass

from corvane_kit.monitor.store import number

MEANING = "the window bias lay more than 3 sd from the baseline's mean in 2 windows running"
FILL = "#c5cae9"
CHARTS = ("bias",)
NAMES = "moved"
RUN = 2


@dataclass(frozen=True)
class Drift:
    out: bool
    alarm: bool


def start(sensor, baseline, normal=None) -> dict:
    bias = [b for b in (number(r["bias"]) for r in baseline) if math.isfinite(b)]
    if len(bias) < 2:
        return {"mean": None, "sd": None, "run": 0}
    return {"mean": statistics.fmean(bias), "sd": statistics.stdev(bias), "run": 0}


def judge(sensor, state, rows, good):
    if state["mean"] is None:
        return [None] * len(rows), state
    run, found = state["run"], []
    for row, g in zip(rows, good, strict=True):
        bias = number(row["bias"]) if g else math.nan
        if not math.isfinite(bias):
            found.append(None)
            continue
        out = abs(bias - state["mean"]) > 3 * state["sd"]
        run = run + 1 if out else 0
        found.append(Drift(out, run >= RUN))
    return found, {**state, "run": run}


def ready(state) -> bool:
    return state["mean"] is not None


def left(row):
    return None
