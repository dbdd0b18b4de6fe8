"""The monitor's pages: DIR/report.html (one self-contained page, inline SVG charts) and the live
page's content, laid out by the Jinja2 templates in `templates/` from the view model
(`report_view`). Every text reaches the page through the templates' autoescape; this module only
turns each chart into pixel geometry (bounded in size, whatever the history) for the chart macro."""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass, field
from pathlib import Path

from corvane_kit.files import writing
from corvane_kit.monitor import alarms
from corvane_kit.monitor.charts import envelope, nice_ticks, time_ticks
from corvane_kit.monitor.report_view import (
    EPISODES_SHOWN,
    PROBLEMS_SHOWN,
    ChartView,
    PageView,
    SensorView,
    fmt,
    page_view,
)
from corvane_kit.vocabulary import format_time as _format_time

W, H, PAD_L, PAD_R, PAD_T, PAD_B = 880, 204, 64, 116, 26, 30
# Each chart draws at most this many points: per time bucket the lowest, the highest and the first
# window beyond the limit (see charts.envelope); the full rows stay in the folder's store.
BUCKETS = 300
MAX_POINTS = 3 * BUCKETS
SMALL = 150  # up to this many points, each is drawn as a dot with its own tooltip
STATUS_COLOUR = {
    "alarm": "#c62828",
    "ok": "#2e7d32",
    "no-data": "#616161",
    "no baseline": "#8d6e63",
    "no data": "#757575",
    "computing limits": "#1565c0",
}

# The same point times are written into the tooltips of every page drawn while the folder grows.
format_time = functools.lru_cache(maxsize=1 << 16)(_format_time)


@dataclass
class ChartLayout:
    """One chart in pixels, as the `chart` macro draws it."""

    title: str
    inner_w: float
    inner_h: float
    band: tuple[float, float] | None
    shades: list[tuple[float, float, str, str]] = field(default_factory=list)  # x, width, fill, tip
    y_ticks: list[tuple[float, str]] = field(default_factory=list)
    x_ticks: list[tuple[float, str, str]] = field(default_factory=list)  # x, label, anchor
    zero: float | None = None
    limits: list[tuple[float, float, str]] = field(default_factory=list)  # y, label y, text
    segments: list[str] = field(default_factory=list)  # polyline points
    dots: list[tuple[float, float, int, str, str]] = field(default_factory=list)  # x, y, r, fill, tip
    capped: list[tuple[float, float, str]] = field(default_factory=list)  # x, y, tip
    # Where the figure crossed its limit: the first point of each run beyond it (x, y, tip).
    crossings: list[tuple[float, float, str]] = field(default_factory=list)
    no_data: list[tuple[float, str]] = field(default_factory=list)
    empty: bool = False
    empty_text: str = "no figures"
    thinned: int = 0  # points of the span left out of the drawing


def _merge(spans, gap: float = 1.0):
    """Pixel spans (a, b, tip) merged where they touch: a span per visible shade, however many."""
    out = []
    for a, b, tip in sorted(spans):
        if out and a <= out[-1][1] + gap:
            pa, pb, ptip, n = out[-1]
            out[-1] = (pa, max(pb, b), ptip, n + 1)
        else:
            out.append((a, b, tip, 1))
    return out


def chart_layout(c: ChartView, band, episodes, no_data_x, span=None) -> ChartLayout:
    inner_w, inner_h = W - PAD_L - PAD_R, H - PAD_T - PAD_B
    empty = ChartLayout(c.title, inner_w, inner_h, None, empty=True, empty_text=c.empty_text)
    if not c.xs:
        return empty
    x0, x1 = span if span is not None else (min(c.xs), max(c.xs))
    x1 = x1 if x1 > x0 else x0 + 1
    ys = [min(y, c.cap) if c.cap is not None and math.isfinite(y) else y for y in c.ys]
    out = c.out or [False] * len(ys)
    keep = envelope(c.xs, ys, out, x0, x1, BUCKETS)
    if not keep:
        return empty
    inside = (
        c.windows
        if c.windows is not None
        else sum(1 for x, y in zip(c.xs, ys, strict=True) if x0 <= x <= x1 and math.isfinite(y))
    )
    finite = [ys[i] for i in keep] + [y for y, _ in c.lines if math.isfinite(y)]
    if c.zero:
        finite.append(0.0)
    # A quantity that cannot go below its floor (RMSE, T², Q >= 0) is drawn from there.
    ticks = nice_ticks(min(finite) if c.floor is None else c.floor, max(finite))
    y0, y1 = ticks[0], ticks[-1]

    def px(x):
        return PAD_L + (x - x0) / (x1 - x0) * inner_w

    def py(y):
        return PAD_T + (y1 - y) / (y1 - y0) * inner_h

    lay = ChartLayout(c.title, inner_w, inner_h, None, thinned=inside - len(keep))
    a, b = px(max(band[0], x0)), px(min(band[1], x1))
    lay.band = (a, b - a) if b > a else None
    spans = {}
    for ep in episodes:
        if ep.kind in c.kinds and ep.x1 > x0 and ep.x0 < x1:
            # A shade drawn from buckets says how many alarm windows it spans.
            count = f": {ep.windows} alarm windows" if ep.windows else ""
            spans.setdefault(ep.kind, []).append(
                (px(max(ep.x0, x0)), px(min(ep.x1, x1)), f"{ep.kind} alarm {ep.start} to {ep.end}{count}")
            )
    what = "shades" if any(ep.windows for ep in episodes) else "episodes"
    for kind, found in spans.items():
        for a, b, tip, n in _merge(found):
            more = f" (and {n - 1} more {what} beside it)" if n > 1 else ""
            lay.shades.append((a, max(b - a, 1.0), alarms.kind(kind).FILL, tip + more))
    lay.y_ticks = [(py(t), f"{t:.6g}") for t in ticks]
    ticks_x = time_ticks(x0, x1)
    # Labels as long as the span needs: hours within days, days within a year, whole dates.
    daily = len(ticks_x) > 1 and ticks_x[1] - ticks_x[0] >= 86_400_000
    cut = (0, 10) if x1 - x0 > 300 * 86_400_000 else (5, 10) if daily else (5, 16)
    for xv in ticks_x:
        lay.x_ticks.append((px(xv), format_time(int(xv))[cut[0] : cut[1]], "middle"))
    if c.zero and y0 < 0 < y1:
        lay.zero = py(0)
    # Limit labels sit in the right margin, nudged apart so that none covers another.
    placed: list[float] = []
    for y, label in sorted(
        ((y, text) for y, text in c.lines if math.isfinite(y) and y0 <= y <= y1), key=lambda t: -t[0]
    ):
        at = py(y) + 3.5
        if placed and at < placed[-1] + 12:
            at = placed[-1] + 12
        placed.append(at)
        lay.limits.append((py(y), at, f"{label} {fmt(y)}"))
    # The line breaks where windows are missing: a gap in time or windows without figures.
    step = max(c.step_ms, (x1 - x0) / BUCKETS) * 1.5 if c.step_ms else math.inf
    thin = len(keep) < inside
    segment: list[str] = []
    prev = None
    for i in keep:
        if prev is not None and (
            c.xs[i] - c.xs[prev] > step
            or (not thin and any(not math.isfinite(ys[j]) for j in range(prev + 1, i)))
        ):
            lay.segments.append(" ".join(segment))
            segment = []
        segment.append(f"{px(c.xs[i]):.1f},{py(ys[i]):.1f}")
        prev = i
    lay.segments.append(" ".join(segment))
    unit = f" {c.unit}" if c.unit else ""
    for i in keep:
        x, y, raw = c.xs[i], ys[i], c.ys[i]
        capped = c.cap is not None and raw > c.cap
        if not (capped or out[i] or len(keep) <= SMALL):
            continue  # drawn by the line alone
        tip = f"{format_time(int(x))}: {fmt(raw)}{unit}"
        if capped:
            lay.capped.append((px(x), py(y), tip + " (above the chart)"))
        else:
            lay.dots.append((px(x), py(y), 3 if out[i] else 2, "#c62828" if out[i] else "#455a64", tip))
    before = False
    for i in keep:
        if out[i] and not before:
            tip = f"crossed the limit at {format_time(int(c.xs[i]))}: {fmt(c.ys[i])}{unit}"
            lay.crossings.append((px(c.xs[i]), py(ys[i]), tip))
        before = out[i]
    seen = set()
    for x in no_data_x:
        if x0 <= x <= x1 and round(px(x)) not in seen:
            seen.add(round(px(x)))
            lay.no_data.append((px(x), f"no data {format_time(int(x))}"))
    return lay


def breakable(text: str):
    """The text escaped, with a break opportunity after each '_': long tags wrap at
    their parts, not anywhere."""
    from markupsafe import Markup, escape

    out = escape(text)
    for mark in ("_",):
        out = out.replace(mark, Markup(f"{mark}<wbr>"))
    return out


def _environment():
    from jinja2 import Environment, PackageLoader, StrictUndefined, select_autoescape

    env = Environment(
        loader=PackageLoader("corvane_kit.monitor", "templates"),
        autoescape=select_autoescape(default=True, default_for_string=True),
        undefined=StrictUndefined,
        trim_blocks=True,
        lstrip_blocks=True,
    )
    env.globals.update(
        status_colour=STATUS_COLOUR,
        W=W,
        H=H,
        PAD_L=PAD_L,
        PAD_R=PAD_R,
        PAD_T=PAD_T,
        PAD_B=PAD_B,
        EPISODES_SHOWN=EPISODES_SHOWN,
        PROBLEMS_SHOWN=PROBLEMS_SHOWN,
        MAX_POINTS=MAX_POINTS,
        layout=_layouts,
        alarm_kinds=alarms.names,
        episode_fills=_episode_fills,
    )
    env.filters["breakable"] = breakable
    return env


def _episode_fills() -> dict[str, str]:
    return {name: k.FILL for name, k in alarms.kinds()}


def _layouts(v: SensorView) -> list[ChartLayout]:
    return [chart_layout(c, v.band, v.shaded, v.no_data_x, v.span or v.extent) for c in v.charts]


_ENV = None


def template(name: str):
    global _ENV
    if _ENV is None:
        _ENV = _environment()
    return _ENV.get_template(name)


def render(page: PageView) -> str:
    return template("report.html.j2").render(page=page)


def write_report(path, fleet, summary, span) -> Path:
    path = Path(path)
    with writing(path, "report"):
        path.write_text(render(page_view(fleet, summary, span)), encoding="utf-8")
    return path
