"""What the report page shows, as plain data: per sensor its state now and since when, alarm
episodes and windows of each kind, the limits beside the last figures, counts, and the series of
each chart with its limits and marks. `html` only lays this out; every number is formatted here.
"""
from __future__ import annotations

import math
from dataclasses import dataclass, field

from corvane_kit.monitor.store import number
from corvane_kit.platform.plant import format_time, parse_time

KINDS = ("residual", "inputs")
MEANING = {
    "residual": "the sensor disagrees with its analyzer: its window RMSE is above its limit, or "
                "the EWMA of its window bias has left its limits, in m of the last n windows",
    "inputs": "the sensor reads inputs unlike those it was trained on (T² or Q of its inputs "
              "above the limit from normal operation in m of the last n windows, or an input "
              "further outside the range the network was trained on, and outside what normal "
              "operation reached, than the chart allows): its answer cannot be trusted, whether "
              "or not an analyzer value exists",
}
BIAS_SIGN = "bias = mean of prediction minus measurement: above 0 the sensor reads high"


def fmt(v: float, digits: int = 4) -> str:
    return "" if v is None or not math.isfinite(v) else f"{v:.{digits}g}"


@dataclass
class ChartView:
    title: str
    xs: list[float]                     # window mid-times, ms
    ys: list[float]                     # NaN where a window has no figure
    lines: list[tuple[float, str]] = field(default_factory=list)   # limit lines (y, label)
    out: list[bool] = field(default_factory=list)                  # window beyond this chart's limit
    cap: float | None = None            # values above are drawn at the top edge
    zero: bool = False                  # draw the zero line
    kind: str = "residual"              # the alarm kind whose episodes are shaded here


@dataclass
class EpisodeView:
    kind: str
    start: str
    end: str
    windows: int
    contributors: str
    in_baseline: bool
    x0: float
    x1: float


@dataclass
class SensorView:
    name: str
    meta: str
    state: str                  # "alarm", "ok", "no-data", "no baseline", "no data"
    kind: str
    since: str
    first_alarm: str
    counts: dict[str, str]
    limits: list[tuple[str, str, str]]      # (figure, last value, limit)
    limit_sources: list[str]
    episodes: list[EpisodeView]
    charts: list[ChartView]
    band: tuple[int, int]
    no_data_x: list[float]
    problems: list[tuple[str, str, str]]    # (start, status, reason) of failed / no-data windows


def _input_source(sensor, rows) -> str:
    lim = [number(r.get("t2_limit", "")) for r in rows]
    if not any(math.isfinite(v) for v in lim):
        return "input limits: none (no input figures)"
    names = ", ".join(["the baseline", *sensor_normal(sensor)])
    return (f"input limits: T² and Q of a PCA of normal operation ({names}), each the "
            f"{sensor.inputs.confidence * 100:g} % quantile of the normal windows' T² and Q")


def sensor_normal(sensor) -> list[str]:
    from corvane_kit.monitor.health import describe

    return describe(sensor.inputs)


def sensor_view(a) -> SensorView:
    s, rows, st = a.sensor, a.rows, a.status
    xs = [(parse_time(r["start"]) + parse_time(r["end"])) / 2 for r in rows]
    has = [r["status"] not in ("failed", "no-data") for r in rows]

    def series(key):
        return [number(r.get(key, "")) if h else math.nan for r, h in zip(rows, has)]

    lim = a.limits
    res = a.states
    inp = a.input_states or [None] * len(rows)
    t2_lim = next((v for v in reversed(series("t2_limit")) if math.isfinite(v)), math.nan)
    q_lim = next((v for v in reversed(series("q_limit")) if math.isfinite(v)), math.nan)
    charts = [
        ChartView(f"window RMSE of {s.output} (red: above its limit)", xs, series("rmse"),
                  [(lim.rmse_high, "RMSE limit")] if lim else [],
                  [x is not None and x.rmse_out for x in res]),
        ChartView("EWMA of the window bias (red: outside its limits)", xs,
                  [x.ewma if x is not None else math.nan for x in res],
                  [(lim.ewma_low, "EWMA low"), (lim.ewma_high, "EWMA high")] if lim else [],
                  [x is not None and x.bias_out for x in res]),
        ChartView(f"window bias ({BIAS_SIGN})", xs, series("bias"), zero=True),
        ChartView("T² of the inputs (red: above its limit)", xs, series("t2"),
                  [(t2_lim, "T² limit")], [x is not None and x.t2_out for x in inp],
                  cap=4 * t2_lim if math.isfinite(t2_lim) else None, kind="inputs"),
        ChartView("Q (residual, SPE) of the inputs (red: above its limit)", xs, series("q"),
                  [(q_lim, "Q limit")], [x is not None and x.q_out for x in inp],
                  cap=4 * q_lim if math.isfinite(q_lim) else None, kind="inputs"),
    ]
    last = rows[st.last] if st.last is not None else None
    limits = []
    if last is not None:
        ewma = res[st.last].ewma if res[st.last] is not None else math.nan
        limits = [
            ("RMSE", fmt(number(last["rmse"])), f"&le; {fmt(lim.rmse_high)}" if lim else ""),
            ("EWMA of bias", fmt(ewma), f"{fmt(lim.ewma_low)} to {fmt(lim.ewma_high)}" if lim else ""),
            ("bias", fmt(number(last["bias"])), ""),
            ("T²", fmt(number(last.get("t2", ""))), f"&le; {fmt(number(last.get('t2_limit', '')))}"),
            ("Q", fmt(number(last.get("q", ""))), f"&le; {fmt(number(last.get('q_limit', '')))}"),
            ("share outside the training range", fmt(number(last.get("out_of_range", "")), 3),
             (f"furthest: {last['furthest']} ranges" if last.get("furthest") else "")),
        ]
    episodes = [EpisodeView(e.kind, e.start, e.end, e.last - e.first + 1,
                            ", ".join(e.contributors), e.in_baseline, parse_time(e.start),
                            parse_time(e.end)) for e in a.episodes]
    counts = {"windows": str(len(rows)), "no-data": str(a.count("no-data")),
              "failed": str(a.count("failed"))}
    for kind in KINDS:
        eps = [e for e in episodes if e.kind == kind and not e.in_baseline]
        counts[f"{kind} episodes"] = str(len(eps))
        counts[f"{kind} windows"] = str(a.alarm_windows(kind))
    sources = []
    if lim:
        pooled = (f" pooled with {lim.normal_windows} windows of normal data ({', '.join(lim.sources)})"
                  if lim.normal_windows else " only")
        spread = ("its spread over the normal window series, wider than for independent windows"
                  if lim.ewma_spread is not None else "its asymptotic spread")
        sources.append(f"residual limits: {lim.baseline_windows} baseline windows{pooled} (RMSE mean + "
                       f"{s.chart.rmse_k:g} sd; EWMA λ={s.chart.ewma_lambda:g}, ± {s.chart.ewma_l:g} "
                       f"sd of {spread})")
    sources.append(_input_source(s, rows))
    sources.append(f"alarm: {s.chart.alarm_m} of the last {s.chart.alarm_n} windows out")
    meta = (f"output {s.output}, {len(s.points)} points, window {s.window_ms / 3.6e6:g} h every "
            f"{s.step_ms / 3.6e6:g} h, baseline {format_time(s.baseline[0])} to "
            f"{format_time(s.baseline[1])}")
    problems = [(r["start"], r["status"], r["error"]) for r in rows
                if r["status"] in ("failed", "no-data")]
    return SensorView(
        s.name, meta, st.status, st.kind,
        rows[st.since]["start"] if st.since is not None else "",
        rows[st.first_alarm]["start"] if st.first_alarm is not None else "",
        counts, limits, sources, episodes, charts, s.baseline,
        [x for x, r in zip(xs, rows) if r["status"] == "no-data"], problems)


@dataclass
class PageView:
    title: str
    meta: str
    sensors: list[SensorView]
    meanings: dict[str, str] = field(default_factory=lambda: dict(MEANING))
    bias_sign: str = BIAS_SIGN


def page_view(fleet, summary, span) -> PageView:
    from pathlib import Path

    sensors = [sensor_view(a) for a in summary.assessments]
    alarms = sum(v.state == "alarm" for v in sensors)
    meta = (f"fleet {Path(fleet.source).name}, {len(fleet.sensors)} sensors, span "
            f"{format_time(span[0])} to {format_time(span[1])}; {summary.planned} windows "
            f"({summary.before} from earlier runs, {summary.run} this run, {summary.failed} of "
            f"them failed); {alarms} sensor(s) in alarm now.")
    return PageView("Soft-sensor fleet monitor", meta, sensors)
