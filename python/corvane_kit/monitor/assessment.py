"""One sensor's assessment: control charts over its window series, the statuses and alarm kinds of
its windows, its alarm episodes and its status now. Pure statistics over rows (no cluster)."""
from __future__ import annotations

import math
from dataclasses import dataclass, field

from corvane_kit.monitor import charts
from corvane_kit.monitor.fleet import Sensor
from corvane_kit.monitor.store import number
from corvane_kit.platform.plant import parse_time


@dataclass(frozen=True)
class Episode:
    """A run of windows in alarm of one kind: indices into the assessment's rows, the span from
    the start of the first window to the end of the last, and (inputs) the contributing tags."""

    kind: str                 # "residual" or "inputs"
    first: int
    last: int
    start: str
    end: str
    contributors: tuple[str, ...] = ()
    in_baseline: bool = False


@dataclass
class Assessment:
    """One sensor's window series with its limits, chart states, alarm episodes and status."""

    sensor: Sensor
    rows: list[dict]
    limits: charts.Limits | None
    states: list
    status: charts.SensorStatus
    input_states: list = field(default_factory=list)
    episodes: list[Episode] = field(default_factory=list)

    def count(self, status: str) -> int:
        return sum(r["status"] == status for r in self.rows)

    def alarm_windows(self, kind: str) -> int:
        return sum(kind in r["alarm_kind"].split("+") for r in self.rows)


def _has_figures(row: dict) -> bool:
    return row["status"] not in ("failed", "no-data")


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


def _episode_contributors(rows: list[dict], range_out: float = 0.0) -> tuple[str, ...]:
    """Inputs that lay beyond `range_out` training ranges first (where the network extrapolates;
    most windows first), then the tags most often among the windows' contributors, weighted by
    rank (first counts most)."""
    outside: dict[str, int] = {}
    score: dict[str, float] = {}
    for r in rows:
        tag, beyond = range_test_input(r)
        if tag and range_out > 0 and beyond > range_out:
            outside[tag] = outside.get(tag, 0) + 1
        for rank, tag in enumerate(t for t in r.get("contributors", "").split(";") if t):
            score[tag] = score.get(tag, 0.0) + 1.0 / (rank + 1)
    first = sorted(outside, key=lambda t: -outside[t])
    rest = sorted((t for t in score if t not in outside), key=lambda t: -score[t])
    return tuple((first + rest)[:3])


def assess(sensor: Sensor, rows: list[dict], normal=None) -> Assessment:
    """Charts over a sensor's windows (in time order); sets each row's status and alarm kind.
    `normal` (a normal_windows.NormalFigures) is pooled with the baseline for the residual limits.
    A pure function of the rows: cheap enough to call again after every new window."""
    rows = sorted(rows, key=lambda r: r["start"])
    spans = [(parse_time(r["start"]), parse_time(r["end"])) for r in rows]
    in_base = [sensor.in_baseline(a, b) for a, b in spans]
    good = [_has_figures(r) for r in rows]
    base = [r for r, g, b in zip(rows, good, in_base) if g and b]
    limits = charts.baseline_limits([number(r["bias"]) for r in base],
                                    [number(r["rmse"]) for r in base], sensor.chart, normal)
    states = [None] * len(rows)
    if limits is not None:
        states = charts.run_charts([number(r["bias"]) if g else None for r, g in zip(rows, good)],
                                   [number(r["rmse"]) if g else None for r, g in zip(rows, good)],
                                   limits, sensor.chart)
    col = {k: [number(r.get(k, "")) if g else math.nan for r, g in zip(rows, good)]
           for k in ("t2", "t2_limit", "q", "q_limit")}
    beyond = [range_test_input(r)[1] if g else math.nan for r, g in zip(rows, good)]
    inputs = charts.input_states(col["t2"], col["t2_limit"], col["q"], col["q_limit"], sensor.chart,
                                 beyond)
    input_alarm = [None if st is None else st.alarm for st in inputs]
    for row, g, st, ia in zip(rows, good, states, input_alarm):
        if not g:
            row["alarm_kind"] = ""
            continue
        kinds = (["residual"] if st is not None and st.alarm else []) + (["inputs"] if ia else [])
        row["alarm_kind"] = "+".join(kinds)
        row["status"] = "alarm" if kinds else "ok"
    found = []
    for kind, flags in (("residual", [None if st is None else st.alarm for st in states]),
                        ("inputs", input_alarm)):
        for a, b in charts.episodes(flags):
            found.append(Episode(kind, a, b, rows[a]["start"], rows[b]["end"],
                                 _episode_contributors(rows[a:b + 1], sensor.chart.range_out)
                                 if kind == "inputs" else (),
                                 in_base[a]))
    found.sort(key=lambda e: (e.first, e.kind))
    status = charts.sensor_status(states, limits,
                                  input_alarm if any(i is not None for i in input_alarm) else None,
                                  [not b and spans[i][0] >= sensor.baseline[1]
                                   for i, b in enumerate(in_base)],
                                  [r["status"] == "no-data" for r in rows])
    return Assessment(sensor, rows, limits, states, status, inputs, found)


def assess_fleet(store, fleet, normal: dict) -> list[Assessment]:
    """Assesses every sensor of the fleet over its stored rows, records the statuses the charts
    gave in the store and appends the newly assessed rows to windows.csv."""
    found = [assess(sensor, list(store.rows(sensor.name)), normal.get(sensor.name))
             for sensor in fleet.sensors]
    store.set_assessed(r for a in found for r in a.rows)
    store.publish([s.name for s in fleet.sensors])
    return found
