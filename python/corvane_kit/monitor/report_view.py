"""What the report page shows, as plain data: per sensor its state now and since when, alarm
episodes and windows of each kind, the limits beside the last figures, counts, and the series of
each chart with its limits and marks. `html` only lays this out; every number is formatted here.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

from corvane_kit.monitor import alarms
from corvane_kit.monitor.store import number
from corvane_kit.vocabulary import format_time, parse_time


def meanings() -> dict[str, str]:
    """What each kind of alarm says, by its name."""
    return {name: k.MEANING for name, k in alarms.kinds()}


BIAS_SIGN = "bias = mean of prediction minus measurement: above 0 the sensor reads high"


def fmt(v: float, digits: int = 4) -> str:
    """`digits` significant digits; whole numbers up to a million without an exponent."""
    if v is None or not math.isfinite(v):
        return ""
    if 10**digits <= abs(v) < 1e6:
        return f"{v:.0f}"
    return f"{v:.{digits}g}"


def percent(v: float) -> str:
    return "" if v is None or not math.isfinite(v) else f"{fmt(100 * v, 3)} %"


def short_time(text: str) -> str:
    """A stored time without its seconds where they are zero: "2026-03-06 14:00"."""
    return text[:-3] if len(text) == 19 and text.endswith(":00") else text


def with_unit(text: str, unit: str) -> str:
    return f"{text} {unit}" if text and unit else text


@dataclass
class ChartView:
    title: str
    xs: list[float]  # window mid-times, ms
    ys: list[float]  # NaN where a window has no figure
    lines: list[tuple[float, str]] = field(default_factory=list)  # limit lines (y, label)
    out: list[bool] = field(default_factory=list)  # window beyond this chart's limit
    cap: float | None = None  # values above are drawn at the top edge
    zero: bool = False  # draw the zero line
    kinds: tuple[str, ...] = ()  # the alarm kinds whose episodes are shaded here
    floor: float | None = None  # the axis starts here: the quantity cannot go below
    unit: str = ""
    step_ms: float = 0.0  # windows further apart than this are not joined by a line
    windows: int | None = None  # windows with a figure in the span (None: every point given)
    empty_text: str = "no figures"  # what the page says where the span has no point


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
    state: str  # "alarm", "ok", "no-data", "no baseline", "no data"
    kind: str
    since: str
    first_alarm: str
    counts: dict[str, str]
    limits: list[tuple[str, str, str]]  # (figure, last value, limit), plain text
    limit_sources: list[str]
    episodes: list[EpisodeView]  # the latest EPISODES_SHOWN, listed
    charts: list[ChartView]
    band: tuple[int, int]
    no_data_x: list[float]
    problems: list[tuple[str, str, str]]  # (start, status, reason) of the latest failed / no-data
    span: tuple[float, float] | None = None  # the time span the charts show (ms); None: all
    baseline_note: str = ""  # the baseline in figures, when the charts leave it out
    episodes_more: int = 0  # episodes older than those listed
    unit: str = ""
    shaded: list[EpisodeView] = field(default_factory=list)  # the episodes the charts shade
    problems_total: int = 0  # windows without figures, all of them
    extent: tuple[float, float] | None = None  # without `span`: the first and last window's mid-times
    # Why each limit is where it is: (limit, value, the windows and records it came from, rule).
    provenance: list[tuple[str, str, str, str]] = field(default_factory=list)
    limit_notes: list[str] = field(default_factory=list)  # where a limit sits off the baseline
    baseline_flag: str = ""  # an alarm inside the baseline: what it means and what to do


EPISODES_SHOWN = 30
PROBLEMS_SHOWN = 20


def _input_source(sensor, has_limits: bool, listed: tuple[str, ...]) -> str:
    """Where the input limits come from; normal data already `listed` (by the residual limits'
    line) is named, not listed again."""
    if not has_limits:
        return "input limits: none (no input figures)"
    normal = sensor_normal(sensor)
    names = (
        "the baseline and the normal data above"
        if normal and set(normal) == set(listed)
        else ", ".join(["the baseline", *normal])
    )
    return (
        f"input limits: T² and Q of a PCA of normal operation ({names}), each the "
        f"{sensor.inputs.confidence * 100:g} % quantile of the normal windows' T² and Q"
    )


def sensor_normal(sensor) -> list[str]:
    from corvane_kit.monitor.health import describe

    return describe(sensor.inputs)


def _furthest(text: str) -> str:
    """The stored "TAG ranges" of the input furthest outside the training range, in words."""
    tag, _, value = (text or "").rpartition(" ")
    try:
        return f"furthest: {tag}, {fmt(float(value))} training ranges out" if tag else ""
    except ValueError:
        return f"furthest: {text}"


def _range_rows(last: dict, range_out: float) -> list[tuple[str, str, str]]:
    """The range test's figure of the last window against its limit, and the share of its
    samples outside the training range said so that it agrees with the window's status: an
    input outside the training range but inside what normal operation reached, or not as far
    out as the limit, is no alarm."""
    from corvane_kit.monitor.assessment import range_test_input

    tag, far = range_test_input(last)
    has = math.isfinite(number(last.get("t2", "")))
    out = range_out > 0 and far > range_out
    test = (
        "range test: furthest input outside the training range and normal operation's reach",
        (f"{fmt(far)} training ranges ({tag})" if tag else "0 (every input inside)") if has else "",
        (f"≤ {fmt(range_out)} training ranges" + (": beyond, out" if out else ""))
        if range_out > 0
        else "off",
    )
    share = number(last.get("out_of_range", ""))
    why = _furthest(last.get("furthest", ""))
    if math.isfinite(share) and share > 0 and not out:
        why += (
            "; normal operation reached that far, no alarm"
            if not tag
            else f"; not beyond the range limit of {fmt(range_out)}, no alarm"
            if range_out > 0
            else "; the range test is off"
        )
    return [test, ("share of samples with an input outside the training range", percent(share), why)]


def limit_provenance(s, lim, input_limits) -> tuple[list[tuple[str, str, str, str]], list[str]]:
    """Per limit of the sensor's alarm tests: its value, the windows and records it came from and
    the rule that made it; and notes where the residual limits sit off the baseline's own bias
    (the normal data pooled in put them there)."""
    c, unit = s.chart, s.unit
    normal = sensor_normal(s)  # named once, on the input limits' line
    base = f"baseline {short_time(format_time(s.baseline[0]))} to {short_time(format_time(s.baseline[1]))}"
    rows, notes = [], []
    if lim is not None:
        came = f"{lim.baseline_windows} windows of the {base}" + (
            f" and {lim.normal_windows} windows of the normal data named above" if lim.normal_windows else ""
        )
        rows.append(
            (
                "RMSE limit",
                with_unit(fmt(lim.rmse_high), unit),
                came,
                f"mean {fmt(lim.rmse_mean)} + {c.rmse_k:g} * sd {fmt(lim.rmse_sd)} of their RMSE",
            )
        )
        half = (lim.ewma_high - lim.ewma_low) / 2
        spread = (
            f"{c.ewma_l:g} * the EWMA's spread {fmt(lim.ewma_spread)} over the normal window series "
            "(wider than for independent windows)"
            if lim.ewma_spread is not None
            else f"{c.ewma_l:g} * sd {fmt(lim.bias_sd)} * √(λ / (2 - λ)), λ = {c.ewma_lambda:g}"
        )
        rows.append(
            (
                "EWMA limits",
                f"{fmt(lim.ewma_low)} to {with_unit(fmt(lim.ewma_high), unit)}",
                came,
                f"their mean bias {fmt(lim.bias_mean)} ± {spread}",
            )
        )
        own = lim.baseline_bias_mean
        if own is not None and lim.normal_windows and abs(own - lim.bias_mean) > half / 2:
            where = "outside" if not lim.ewma_low <= own <= lim.ewma_high else "far from the centre of"
            notes.append(
                f"The baseline's own mean bias {with_unit(fmt(own), unit)} lies {where} the EWMA "
                f"limits: they are centred on {fmt(lim.bias_mean)}, the mean of the baseline's "
                f"{lim.baseline_windows} windows and the normal data's {lim.normal_windows} "
                f"(mean {fmt(lim.normal_bias_mean)})"
                + (", which outnumber them" if lim.normal_windows > lim.baseline_windows else "")
                + ". The sensor reads "
                "differently in the baseline than in the normal data: check that the baseline is "
                "normal operation and that the normal data is of the same plant and settings."
            )
    sources = "the baseline and the normal data named above" if normal else "the baseline"
    pct = f"{s.inputs.confidence * 100:g} %"
    for name, value in (("T² limit", input_limits[0]), ("Q limit", input_limits[1])):
        if value is not None:
            rows.append(
                (
                    name,
                    fmt(value),
                    f"every window of the sensor's length (sliding by one sample) of the inputs of {sources}",
                    f"the {pct} quantile of their {name.split()[0]}, against a PCA keeping "
                    f"{s.inputs.variance * 100:g} % of the normal inputs' variance",
                )
            )
    if c.range_out > 0:
        rows.append(
            (
                "range limit",
                f"{fmt(c.range_out)} training ranges",
                f"the training range of the model document and the reach of the inputs of {sources}",
                "the fleet's range_out, beyond both; "
                + (
                    "a window beyond alarms on its own"
                    if c.range_alone
                    else f"{c.alarm_m} of {c.alarm_n} windows"
                ),
            )
        )
    if s.inputs.samples:
        from corvane_kit.monitor.sample_alarms import SampleSettings

        samples = SampleSettings()
        rows.append(
            (
                "sample limits",
                "per sample T², Q and range",
                f"every sample of the inputs of {sources}",
                f"the {samples.confidence * 100:g} % quantile of their T² and Q; {samples.run} "
                "sample(s) out in a row alarm",
            )
        )
    return rows, notes


def recent_span(summary) -> tuple[float, float] | None:
    """The windows after the baseline (None when there are none): what the live page shows
    first; the baseline is summarised beside the charts."""
    s = summary.sensor
    first = summary.source.first_start_from(format_time(s.baseline[1])) if summary.last_end else None
    if first is None:
        return None
    return float(parse_time(first)), float(parse_time(summary.last_end))


NONE_NAMED = "none named: its windows carry no input figures (no model of the normal inputs)"


def _inputs_named(e) -> str:
    """The inputs behind an episode, most first: an inputs episode's contributors, the inputs
    that moved most during a residual one; why none where none can be named."""
    if alarms.kind(e.kind).NAMES == "contributors":
        return ", ".join(e.contributors) or NONE_NAMED
    return f"moved most: {', '.join(e.moved)}" if e.moved else NONE_NAMED


def _episode_view(e) -> EpisodeView:
    return EpisodeView(
        e.kind,
        short_time(e.start),
        short_time(e.end),
        e.last - e.first + 1,
        _inputs_named(e),
        e.in_baseline,
        parse_time(e.start),
        parse_time(e.end),
    )


def as_summary(a, normal=None):
    """A sensor's summary (assessment.Standing) as it is, or made from a full assessment."""
    from corvane_kit.monitor.summaries import summary_of

    return a if hasattr(a, "source") else summary_of(a, normal)


def sensor_view(a, recent: bool = False, tensorflow: str | None = None) -> SensorView:
    """The view of one sensor's summary (or of a full assessment); `recent`: the charts show the
    windows after the baseline; `tensorflow`: why the native evaluator refused the sensor's
    document (its windows went through TensorFlow). What it reads of the history is bounded:
    the charts' series (see `series`), the latest episodes and windows without figures."""
    a = as_summary(a)
    s, st, src = a.sensor, a.status, a.source
    unit = s.unit
    lim = a.limits
    span = recent_span(a) if recent else None
    half = s.window_ms / 2
    if span is not None:
        x0, x1 = span[0] + half, span[1] - half
    elif a.windows:
        first = src.first_start_from("0000-00-00 00:00:00")
        x0, x1 = parse_time(first) + half, parse_time(a.last_end) - half
    else:
        x0 = x1 = None
    source = src.series()

    def series(key):
        return source.chart(key, x0, x1) if x0 is not None else None

    figures = ["rmse", "ewma", "bias", "t2", "q", "range"] + (["sample"] if s.inputs.samples else [])
    got = {k: series(k) for k in figures}

    def chart(title, key, lines, **kw):
        g = got[key]
        kw["kinds"] = tuple(name for name, k in alarms.kinds() if key in k.CHARTS)
        if g is None:
            return ChartView(title, [], [], lines, [], **kw)
        return ChartView(title, g.xs, g.ys, lines, g.out, windows=g.windows, step_ms=g.step_ms, **kw)

    t2_lim = a.input_limits[0] if a.input_limits[0] is not None else math.nan
    q_lim = a.input_limits[1] if a.input_limits[1] is not None else math.nan
    u = f" ({unit})" if unit else ""
    charts = [
        chart(
            f"window RMSE of {s.output}{u} (red: above its limit)",
            "rmse",
            [(lim.rmse_high, "RMSE limit")] if lim else [],
            floor=0.0,
            unit=unit,
        ),
        chart(
            f"EWMA of the window bias{u} (red: outside its limits)",
            "ewma",
            [(lim.ewma_low, "EWMA low"), (lim.ewma_high, "EWMA high")] if lim else [],
            unit=unit,
        ),
        chart(f"window bias{u} (prediction minus measurement)", "bias", [], zero=True, unit=unit),
        chart(
            "T² of the inputs (red: above its limit)",
            "t2",
            [(t2_lim, "T² limit")],
            cap=4 * t2_lim if math.isfinite(t2_lim) else None,
            floor=0.0,
        ),
        chart(
            "Q (residual, SPE) of the inputs (red: above its limit)",
            "q",
            [(q_lim, "Q limit")],
            cap=4 * q_lim if math.isfinite(q_lim) else None,
            floor=0.0,
        ),
        chart(
            "range test: furthest input outside the training range and what normal operation "
            "reached, in training ranges (red: beyond its limit)",
            "range",
            [(s.chart.range_out, "range limit")] if s.chart.range_out > 0 else [],
            floor=0.0,
        ),
    ]
    if s.inputs.samples:
        charts.append(
            chart(
                "sample test: hours into the window of the first sample whose T², Q or range "
                "crossed its sample limit (each point an alarm)",
                "sample",
                [],
                floor=0.0,
                empty_text="no sample crossed its limit in this span",
            )
        )
    last = a.last
    limits = []
    if last is not None:
        ewma = a.last_ewma if a.last_ewma is not None else math.nan
        limits = [
            (
                "RMSE",
                with_unit(fmt(number(last["rmse"])), unit),
                f"≤ {with_unit(fmt(lim.rmse_high), unit)}" if lim else "",
            ),
            (
                "EWMA of bias",
                with_unit(fmt(ewma), unit),
                f"{fmt(lim.ewma_low)} to {with_unit(fmt(lim.ewma_high), unit)}" if lim else "",
            ),
            ("bias", with_unit(fmt(number(last["bias"])), unit), ""),
            ("T²", fmt(number(last.get("t2", ""))), f"≤ {fmt(number(last.get('t2_limit', '')))}"),
            ("Q", fmt(number(last.get("q", ""))), f"≤ {fmt(number(last.get('q_limit', '')))}"),
            *_range_rows(last, s.chart.range_out),
        ]
    shown, total = src.latest_episodes(EPISODES_SHOWN)
    listed_episodes = [_episode_view(e) for e in shown]
    from_start = format_time(int(x0 - half)) if x0 is not None else ""
    bucketed = got["rmse"].alarms if got["rmse"] is not None else None
    if bucketed is None:  # window by window: each episode shaded
        shaded = [
            EpisodeView(kind, short_time(a0), short_time(b0), 0, "", False, parse_time(a0), parse_time(b0))
            for kind in alarms.names()
            for a0, b0 in src.shades(kind, from_start)
        ]
    else:  # from buckets: per run of buckets with alarm windows, its first to its last
        from corvane_kit.monitor.series import parse_time as cached_time

        shaded = []
        for kind, first, last, n in bucketed:
            x_end = cached_time(last) + s.window_ms
            shaded.append(
                EpisodeView(
                    kind,
                    short_time(first),
                    short_time(format_time(x_end)),
                    n,
                    "",
                    False,
                    cached_time(first),
                    x_end,
                )
            )
    by_kind = src.episode_counts()
    counts = {
        "windows": str(a.windows),
        "no-data": str(a.count("no-data")),
        "failed": str(a.count("failed")),
    }
    for kind in alarms.names():
        counts[f"{kind} episodes"] = str(by_kind[kind])
        counts[f"{kind} windows"] = str(a.alarm_windows.get(kind, 0))
    sources = []
    listed: tuple[str, ...] = ()
    if lim:
        pooled = (
            f" pooled with {lim.normal_windows} windows of normal data ({', '.join(lim.sources)})"
            if lim.normal_windows
            else " only"
        )
        listed = lim.sources if lim.normal_windows else ()
        spread = (
            "its spread over the normal window series, wider than for independent windows"
            if lim.ewma_spread is not None
            else "its asymptotic spread"
        )
        sources.append(
            f"residual limits: {lim.baseline_windows} baseline windows{pooled} (RMSE mean + "
            f"{s.chart.rmse_k:g} sd; EWMA λ={s.chart.ewma_lambda:g}, ± {s.chart.ewma_l:g} "
            f"sd of {spread})"
        )
    sources.append(_input_source(s, a.input_limits[0] is not None, listed))
    sources.append(f"alarm: {s.chart.alarm_m} of the last {s.chart.alarm_n} windows out")
    if tensorflow is not None:
        sources.append(f"evaluated through TensorFlow (clean_main): {tensorflow}")
    meta = (
        f"output {s.output}{u}, {len(s.points)} points, window {s.window_ms / 3.6e6:g} h every "
        f"{s.step_ms / 3.6e6:g} h, baseline {short_time(format_time(s.baseline[0]))} to "
        f"{short_time(format_time(s.baseline[1]))}"
    )
    problems = [(short_time(r["start"]), r["status"], r["error"]) for r in src.problems(PROBLEMS_SHOWN)]
    note = ""
    if span is not None:
        note = (
            f"baseline {short_time(format_time(s.baseline[0]))} to "
            f"{short_time(format_time(s.baseline[1]))}: {a.in_baseline} windows"
        )
        if lim:
            note += (
                f", RMSE {with_unit(fmt(lim.rmse_mean), unit)} ± {fmt(lim.rmse_sd)}, bias "
                f"{with_unit(fmt(lim.bias_mean), unit)} ± {fmt(lim.bias_sd)} (mean ± sd)"
            )
    no_data_x = got["rmse"].no_data_x if got["rmse"] is not None else []
    provenance, limit_notes = limit_provenance(s, lim, a.input_limits)
    flag = ""
    if a.baseline_episodes:
        flag = (
            f"Baseline not normal: {a.baseline_episodes} alarm episode(s) began inside the baseline "
            f"({short_time(format_time(s.baseline[0]))} to {short_time(format_time(s.baseline[1]))}), "
            "whose windows the limits are made from. Choose another baseline span of normal "
            "operation (baseline = [...] in the fleet file), or name more normal records or "
            "periods (normal = [...]) so that the limits rest on normal operation, and run again."
        )
    return SensorView(
        s.name,
        meta,
        st.status,
        st.kind,
        short_time(a.since) if a.since is not None else "",
        short_time(a.first_alarm) if a.first_alarm is not None else "",
        counts,
        limits,
        sources,
        listed_episodes,
        charts,
        s.baseline,
        no_data_x,
        problems,
        span,
        note,
        total - len(listed_episodes),
        unit,
        shaded,
        a.count("failed") + a.count("no-data"),
        (x0, x1) if span is None and x0 is not None else None,
        provenance,
        limit_notes,
        flag,
    )


@dataclass
class PageView:
    title: str
    meta: str
    sensors: list[SensorView]
    meanings: dict[str, str] = field(default_factory=meanings)
    bias_sign: str = BIAS_SIGN
    made: str = ""  # when and by which version the page was made
    span: str = ""  # the span the page covers and where the full rows are


def made_note() -> str:
    import datetime

    from corvane_kit import __version__

    now = datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M:%S UTC")
    return f"made {now} by corvane-kit {__version__}"


def page_view(fleet, summary, span) -> PageView:
    from pathlib import Path

    routes = getattr(summary, "tensorflow_route", None) or {}
    sensors = [sensor_view(a, tensorflow=routes.get(a.sensor.name)) for a in summary.sensors]
    alarms = sum(v.state == "alarm" for v in sensors)
    meta = (
        f"fleet {Path(fleet.source).name}, {len(fleet.sensors)} sensors; {summary.planned} "
        f"windows ({summary.before} from earlier runs, {summary.run} this run, "
        f"{summary.failed} of them failed); {alarms} sensor(s) in alarm now."
    )
    covers = f"span {short_time(format_time(span[0]))} to {short_time(format_time(span[1]))}"
    return PageView("Soft-sensor fleet monitor", meta, sensors, made=made_note(), span=covers)
