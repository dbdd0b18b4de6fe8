"""The inputs alarm: the sensor reads inputs unlike those it was trained on. T² or Q of its
inputs above the limits from normal operation, or an input beyond the training range and what
normal operation reached, in m of the last n windows (or at once, as the chart allows); and a
window whose samples, judged one by one, alarmed. See `alarms` for what a kind provides."""

from __future__ import annotations

import dataclasses
import math

from corvane_kit.monitor import charts
from corvane_kit.monitor.store import number

MEANING = (
    "the sensor reads inputs unlike those it was trained on (T² or Q of its inputs above the "
    "limit from normal operation in m of the last n windows, or an input further outside the "
    "range the network was trained on, and outside what normal operation reached, than the "
    "chart allows): its answer cannot be trusted, whether or not an analyzer value exists"
)
FILL = "#ffe0b2"
CHARTS = ("t2", "q", "range", "sample")
NAMES = "contributors"
_LIMITS = ("t2_limit", "q_limit")


def start(sensor, baseline: list[dict], normal=None) -> dict:
    # Its limits come with each window's figures; `limits` keeps the last ones (T², Q).
    return {"recent": [], "limits": [None, None]}


def range_test_input(row: dict) -> tuple[str, float]:
    """The input the range test reads and by how many training ranges it lies out ("", 0.0 when
    every input lies inside): the one furthest outside both the training range and what the
    normal data reached (`beyond_normal`; rows of older runs without it: the training range)."""
    text = (row["beyond_normal"] if "beyond_normal" in row else row.get("furthest", "")) or ""
    tag, _, value = text.rpartition(" ")
    try:
        return (tag, float(value)) if tag else ("", 0.0)
    except ValueError:
        return "", 0.0


def sample_alarmed(row: dict) -> bool:
    """Whether the window's samples, judged one by one, raised its inputs alarm (its row says
    at which sample: `inputs_alarm_at`)."""
    return bool(row.get("inputs_alarm_at"))


def judge(sensor, state: dict, rows: list[dict], good: list[bool]):
    """The input charts' states, with the samples' verdict beside the window figures' rule:
    either alarms the window on its own (the samples say within minutes what the window means
    say only after several windows). The out flag the m-of-n rule counts stays the window
    figures'. A window without input figures has no verdict on its inputs."""
    col = {
        k: [number(r.get(k, "")) if g else math.nan for r, g in zip(rows, good, strict=True)]
        for k in ("t2", "t2_limit", "q", "q_limit")
    }
    beyond = [range_test_input(r)[1] if g else math.nan for r, g in zip(rows, good, strict=True)]
    found, recent = charts.input_states_on(
        col["t2"], col["t2_limit"], col["q"], col["q_limit"], sensor.chart, beyond, state["recent"]
    )
    found = [
        dataclasses.replace(st, alarm=True) if st is not None and g and sample_alarmed(r) else st
        for r, g, st in zip(rows, good, found, strict=True)
    ]
    limits = list(state["limits"])
    for k, key in enumerate(_LIMITS):
        value = next((v for v in reversed(col[key]) if math.isfinite(v)), None)
        if value is not None:
            limits[k] = value
    return found, {**state, "recent": recent, "limits": limits}


def ready(state: dict) -> bool:
    return False


def limits_of(state: dict | None) -> tuple[float | None, float | None]:
    """The last input limits (T², Q): None before a window had them."""
    return (None, None) if state is None else (state["limits"][0], state["limits"][1])


def left(row: dict) -> str | None:
    """When the inputs left normal operation, where the window's samples say."""
    return row.get("inputs_alarm_at") or None
