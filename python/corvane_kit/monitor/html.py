"""DIR/report.html: one self-contained page (inline SVG charts) laid out from the report's view
model (`report_view`): the fleet table, what each kind of alarm means, and per sensor its state,
episodes, limits beside the last figures, and the RMSE, bias, T² and Q charts."""
from __future__ import annotations

import html
import math
from pathlib import Path

from corvane_kit.files import writing
from corvane_kit.monitor.report_view import ChartView, PageView, SensorView, fmt, page_view
from corvane_kit.platform.plant import format_time

W, H, PAD_L, PAD_R, PAD_T, PAD_B = 880, 190, 72, 24, 18, 30
STATUS_COLOUR = {"alarm": "#c62828", "ok": "#2e7d32", "no-data": "#616161",
                 "no baseline": "#8d6e63", "no data": "#757575"}
EPISODE_FILL = {"residual": "#ffcdd2", "inputs": "#ffe0b2"}

CSS = """
body{font-family:system-ui,sans-serif;margin:24px;color:#222;max-width:960px}
table{border-collapse:collapse;margin:12px 0}td,th{padding:4px 10px;border-bottom:1px solid #ddd;
text-align:left;vertical-align:top}th{background:#f4f4f4}
td.num{text-align:right;font-variant-numeric:tabular-nums}
.badge{color:#fff;border-radius:3px;padding:1px 6px;font-size:90%}
.legend span{margin-right:14px;font-size:90%}h2{margin-top:32px}.meta{color:#555;font-size:90%}
dt{font-weight:600}dd{margin:0 0 8px 16px}
"""

e = html.escape


def _chart(c: ChartView, band, episodes, no_data_x) -> str:
    """An SVG trend of one chart: baseline shaded blue, the episodes of its alarm kind shaded, points
    beyond this chart's limit red, limit lines dashed, no-data windows as grey ticks."""
    ys = [min(y, c.cap) if c.cap is not None and math.isfinite(y) else y for y in c.ys]
    finite = [y for y in ys if math.isfinite(y)] + [y for y, _ in c.lines if math.isfinite(y)]
    if c.zero:
        finite.append(0.0)
    if not c.xs or not [y for y in ys if math.isfinite(y)]:
        return f"<p>{e(c.title)}: no figures</p>"
    x0, x1 = min(c.xs), max(c.xs)
    x1 = x1 if x1 > x0 else x0 + 1
    y0, y1 = min(finite), max(finite)
    span = (y1 - y0) or abs(y1) or 1.0
    y0, y1 = y0 - 0.08 * span, y1 + 0.08 * span
    inner_w, inner_h = W - PAD_L - PAD_R, H - PAD_T - PAD_B

    def px(x):
        return PAD_L + (x - x0) / (x1 - x0) * inner_w

    def py(y):
        return PAD_T + (y1 - y) / (y1 - y0) * inner_h

    def shade(a, b, fill, tip=""):
        a, b = px(max(a, x0)), px(min(b, x1))
        if b <= a:
            return ""
        title = f"<title>{e(tip)}</title>" if tip else ""
        return (f'<rect x="{a:.1f}" y="{PAD_T}" width="{b - a:.1f}" height="{inner_h}" '
                f'fill="{fill}" opacity="0.8">{title}</rect>')

    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
             f'viewBox="0 0 {W} {H}" role="img" aria-label="{e(c.title)}">',
             f'<rect x="{PAD_L}" y="{PAD_T}" width="{inner_w}" height="{inner_h}" fill="#fafafa" '
             'stroke="#ccc"/>', shade(band[0], band[1], "#e3f2fd", "baseline")]
    for ep in (ep for ep in episodes if ep.kind == c.kind):
        parts.append(shade(ep.x0, ep.x1, EPISODE_FILL[ep.kind], f"{ep.kind} alarm {ep.start} to {ep.end}"))
    for k in range(5):
        yv = y0 + (y1 - y0) * k / 4
        parts.append(f'<text x="{PAD_L - 5}" y="{py(yv) + 4:.1f}" font-size="10" '
                     f'text-anchor="end">{fmt(yv, 3)}</text>')
    for k in range(5):
        xv = x0 + (x1 - x0) * k / 4
        anchor = "start" if k == 0 else "end" if k == 4 else "middle"
        parts.append(f'<text x="{px(xv):.1f}" y="{H - 10}" font-size="10" text-anchor="{anchor}">'
                     f'{format_time(int(xv))[5:16]}</text>')
    if c.zero and y0 < 0 < y1:
        parts.append(f'<line x1="{PAD_L}" x2="{W - PAD_R}" y1="{py(0):.1f}" y2="{py(0):.1f}" '
                     'stroke="#9e9e9e"/>')
    for y, label in c.lines:
        if math.isfinite(y):
            parts.append(f'<line x1="{PAD_L}" x2="{W - PAD_R}" y1="{py(y):.1f}" y2="{py(y):.1f}" '
                         f'stroke="#c62828" stroke-dasharray="5,4"/><text x="{W - PAD_R - 2}" '
                         f'y="{py(y) - 3:.1f}" font-size="10" fill="#c62828" text-anchor="end">'
                         f'{e(label)} {fmt(y, 3)}</text>')
    pts = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in zip(c.xs, ys) if math.isfinite(y))
    parts.append(f'<polyline points="{pts}" fill="none" stroke="#607d8b" stroke-width="1"/>')
    out = c.out or [False] * len(ys)
    for x, y, raw, o in zip(c.xs, ys, c.ys, out):
        if not math.isfinite(y):
            continue
        tip = f"{format_time(int(x))}: {fmt(raw)}"
        if c.cap is not None and raw > c.cap:
            parts.append(f'<path d="M{px(x) - 4:.1f},{py(y) + 3:.1f} h8 l-4,-7 z" fill="#c62828">'
                         f'<title>{e(tip)} (above the chart)</title></path>')
            continue
        parts.append(f'<circle cx="{px(x):.1f}" cy="{py(y):.1f}" r="{3 if o else 2}" '
                     f'fill="{"#c62828" if o else "#455a64"}"><title>{e(tip)}</title></circle>')
    for x in no_data_x:
        if x0 <= x <= x1:
            parts.append(f'<line x1="{px(x):.1f}" x2="{px(x):.1f}" y1="{PAD_T + inner_h - 8}" '
                         f'y2="{PAD_T + inner_h}" stroke="#616161" stroke-width="2"><title>no data '
                         f'{format_time(int(x))}</title></line>')
    parts.append(f'<text x="{PAD_L + 4}" y="{PAD_T - 5}" font-size="11">{e(c.title)}</text>')
    parts.append("</svg>")
    return "".join(parts)


def _badge(state: str, kind: str = "") -> str:
    text = state + (f" ({kind})" if kind else "")
    return (f'<span class="badge" style="background:{STATUS_COLOUR.get(state, "#555")}">'
            f'{e(text)}</span>')


def sensor_section(v: SensorView) -> str:
    out = [f'<h2 id="{e(v.name)}">{e(v.name)}</h2>', f'<p class="meta">{e(v.meta)}</p>',
           f"<p>Now: {_badge(v.state, v.kind)}" + (f" since {e(v.since)}" if v.since else "")
           + (f"; first alarm after the baseline: {e(v.first_alarm)}" if v.first_alarm else
              "; no alarm after the baseline") + "</p>"]
    counts = "".join(f"<th>{e(k)}</th>" for k in v.counts)
    values = "".join(f'<td class="num">{e(x)}</td>' for x in v.counts.values())
    out.append(f"<table><tr>{counts}</tr><tr>{values}</tr></table>")
    if v.limits:
        body = "".join(f'<tr><td>{e(f)}</td><td class="num">{e(last)}</td><td>{lim}</td></tr>'
                       for f, last, lim in v.limits)
        out.append(f"<table><tr><th>last window</th><th>value</th><th>limit</th></tr>{body}</table>")
    out.append("<ul class=\"meta\">" + "".join(f"<li>{e(t)}</li>" for t in v.limit_sources) + "</ul>")
    if v.episodes:
        rows = "".join(
            f"<tr><td>{e(ep.kind)}{' (in the baseline)' if ep.in_baseline else ''}</td>"
            f"<td>{e(ep.start)}</td><td>{e(ep.end)}</td><td class=\"num\">{ep.windows}</td>"
            f"<td>{e(ep.contributors)}</td></tr>" for ep in v.episodes)
        out.append("<table><tr><th>alarm episode</th><th>from</th><th>to</th><th>windows</th>"
                   f"<th>contributing inputs, most first</th></tr>{rows}</table>")
    for c in v.charts:
        out.append(_chart(c, v.band, v.episodes, v.no_data_x))
    if v.problems:
        items = "".join(f"<li>{e(start)} {e(status)}: {e(why)}</li>"
                        for start, status, why in v.problems[:20])
        more = f"<li>... {len(v.problems) - 20} more</li>" if len(v.problems) > 20 else ""
        out.append(f"<p>{len(v.problems)} window(s) without figures:</p><ul>{items}{more}</ul>")
    return "\n".join(out)


def fleet_table(views: list[SensorView]) -> str:
    head = ("<tr><th>sensor</th><th>now</th><th>since</th><th>residual episodes / windows</th>"
            "<th>inputs episodes / windows</th><th>first alarm after the baseline</th>"
            "<th>no-data</th><th>failed</th></tr>")
    body = []
    for v in views:
        c = v.counts
        body.append(
            f'<tr><td><a href="#{e(v.name)}">{e(v.name)}</a></td><td>{_badge(v.state, v.kind)}</td>'
            f"<td>{e(v.since)}</td>"
            f'<td class="num">{c["residual episodes"]} / {c["residual windows"]}</td>'
            f'<td class="num">{c["inputs episodes"]} / {c["inputs windows"]}</td>'
            f"<td>{e(v.first_alarm)}</td><td class=\"num\">{c['no-data']}</td>"
            f"<td class=\"num\">{c['failed']}</td></tr>")
    return f"<table>{head}{''.join(body)}</table>"


def render(page: PageView) -> str:
    meanings = "".join(f"<dt>{e(k)} alarm</dt><dd>{e(m)}</dd>" for k, m in page.meanings.items())
    parts = [
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">",
        f"<title>{e(page.title)}</title>", f"<style>{CSS}</style></head><body>",
        f"<h1>{e(page.title)}</h1>", f'<p class="meta">{e(page.meta)}</p>',
        fleet_table(page.sensors),
        f"<dl>{meanings}<dt>no-data</dt><dd>the window's data cannot carry figures (no samples, "
        "nulls, too few samples, or an analyzer that never changed); it takes no part in limits "
        f"or charts</dd><dt>bias</dt><dd>{e(page.bias_sign)}</dd></dl>",
        '<p class="legend"><span style="background:#e3f2fd">&nbsp;baseline&nbsp;</span>'
        f'<span style="background:{EPISODE_FILL["residual"]}">&nbsp;residual alarm&nbsp;</span>'
        f'<span style="background:{EPISODE_FILL["inputs"]}">&nbsp;inputs alarm&nbsp;</span>'
        '<span style="color:#c62828">&#9679; beyond this chart\'s limit</span>'
        '<span style="color:#c62828">- - limit</span><span>&#9650; above the chart</span>'
        '<span style="color:#616161">| no data</span></p>',
    ]
    parts += [sensor_section(v) for v in page.sensors]
    parts.append("</body></html>\n")
    return "\n".join(parts)


def write_report(path, fleet, summary, span) -> Path:
    path = Path(path)
    with writing(path, "report"):
        path.write_text(render(page_view(fleet, summary, span)), encoding="utf-8")
    return path
