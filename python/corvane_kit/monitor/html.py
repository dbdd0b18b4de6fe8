"""DIR/report.html: one self-contained page (inline SVG charts) with the fleet table and each
sensor's RMSE and bias trends, limits, alarms and fallback windows."""
from __future__ import annotations

import html
import math
from pathlib import Path

from corvane_kit.monitor.store import number
from corvane_kit.platform.plant import format_time, parse_time

W, H, PAD_L, PAD_R, PAD_T, PAD_B = 860, 200, 60, 20, 14, 30
STATUS_COLOUR = {"alarm": "#c62828", "ok": "#2e7d32", "no baseline": "#8d6e63", "no data": "#757575"}

CSS = """
body{font-family:system-ui,sans-serif;margin:24px;color:#222;max-width:940px}
table{border-collapse:collapse;margin:12px 0}td,th{padding:4px 10px;border-bottom:1px solid #ddd;
text-align:left}th{background:#f4f4f4}td.num{text-align:right;font-variant-numeric:tabular-nums}
.badge{color:#fff;border-radius:3px;padding:1px 6px;font-size:90%}
.legend span{margin-right:14px;font-size:90%}h2{margin-top:32px}.meta{color:#555;font-size:90%}
"""


def _fmt(v: float, digits: int = 4) -> str:
    return "" if v is None or not math.isfinite(v) else f"{v:.{digits}g}"


def _chart(title: str, xs: list[float], ys: list[float], *, lines=(), marks=(), band=None,
           extra_series=None) -> str:
    """An SVG trend: points `ys` at times `xs` (ms), horizontal limit `lines` [(y, label)],
    `marks` = per point one of "", "alarm", "history"; `band` = baseline (x0, x1) shaded."""
    finite = [y for y in ys if math.isfinite(y)] + [y for y, _ in lines if math.isfinite(y)]
    if extra_series:
        finite += [y for y in extra_series if math.isfinite(y)]
    if not xs or not finite:
        return f"<p>{html.escape(title)}: no figures</p>"
    x0, x1 = min(xs), max(xs)
    x1 = x1 if x1 > x0 else x0 + 1
    y0, y1 = min(finite), max(finite)
    span = (y1 - y0) or abs(y1) or 1.0
    y0, y1 = y0 - 0.08 * span, y1 + 0.08 * span

    def px(x):
        return PAD_L + (x - x0) / (x1 - x0) * (W - PAD_L - PAD_R)

    def py(y):
        return PAD_T + (y1 - y) / (y1 - y0) * (H - PAD_T - PAD_B)

    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
             f'viewBox="0 0 {W} {H}" role="img" aria-label="{html.escape(title)}">',
             f'<rect x="{PAD_L}" y="{PAD_T}" width="{W - PAD_L - PAD_R}" '
             f'height="{H - PAD_T - PAD_B}" fill="#fafafa" stroke="#ccc"/>']
    if band:
        a, b = px(max(band[0], x0)), px(min(band[1], x1))
        if b > a:
            parts.append(f'<rect x="{a:.1f}" y="{PAD_T}" width="{b - a:.1f}" '
                         f'height="{H - PAD_T - PAD_B}" fill="#e3f2fd"/>')
    for k in range(5):
        yv = y0 + (y1 - y0) * k / 4
        parts.append(f'<text x="{PAD_L - 4}" y="{py(yv) + 4:.1f}" font-size="10" '
                     f'text-anchor="end">{_fmt(yv, 3)}</text>')
    for k in range(5):
        xv = x0 + (x1 - x0) * k / 4
        parts.append(f'<text x="{px(xv):.1f}" y="{H - 10}" font-size="10" text-anchor="middle">'
                     f'{format_time(int(xv))[5:16]}</text>')
    for y, label in lines:
        if math.isfinite(y):
            parts.append(f'<line x1="{PAD_L}" x2="{W - PAD_R}" y1="{py(y):.1f}" y2="{py(y):.1f}" '
                         f'stroke="#c62828" stroke-dasharray="5,4"/><text x="{W - PAD_R - 2}" '
                         f'y="{py(y) - 3:.1f}" font-size="10" fill="#c62828" text-anchor="end">'
                         f'{html.escape(label)}</text>')

    def polyline(values, colour, width):
        pts = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in zip(xs, values) if math.isfinite(y))
        return f'<polyline points="{pts}" fill="none" stroke="{colour}" stroke-width="{width}"/>'

    parts.append(polyline(ys, "#90a4ae", 1))
    if extra_series:
        parts.append(polyline(extra_series, "#1565c0", 2))
    for x, y, mark in zip(xs, ys, marks):
        if not math.isfinite(y):
            continue
        cx, cy = px(x), py(y)
        if mark == "history":
            parts.append(f'<rect x="{cx - 4:.1f}" y="{cy - 4:.1f}" width="8" height="8" '
                         f'fill="none" stroke="#ef6c00" stroke-width="2"><title>history fallback '
                         f'{format_time(int(x))}</title></rect>')
        colour = "#c62828" if mark in ("alarm", "alarm history") else "#455a64"
        if mark == "alarm history":
            parts.append(f'<rect x="{cx - 4:.1f}" y="{cy - 4:.1f}" width="8" height="8" '
                         f'fill="none" stroke="#ef6c00" stroke-width="2"/>')
        parts.append(f'<circle cx="{cx:.1f}" cy="{cy:.1f}" r="{3 if "alarm" in mark else 2}" '
                     f'fill="{colour}"/>')
    parts.append(f'<text x="{PAD_L + 4}" y="{PAD_T + 12}" font-size="11">{html.escape(title)}</text>')
    parts.append("</svg>")
    return "".join(parts)


def sensor_section(a) -> str:
    rows, s = a.rows, a.sensor
    xs = [(parse_time(r["start"]) + parse_time(r["end"])) / 2 for r in rows]
    rmse = [number(r["rmse"]) if r["status"] != "failed" else math.nan for r in rows]
    bias = [number(r["bias"]) if r["status"] != "failed" else math.nan for r in rows]
    marks = [("alarm " if r["status"] == "alarm" else "") + ("history" if r["route"] == "history" else "")
             for r in rows]
    marks = [m.strip() for m in marks]
    ewma = [st.ewma if st is not None else math.nan for st in a.states]
    lim = a.limits
    failed = [r for r in rows if r["status"] == "failed"]
    out = [f'<h2 id="{html.escape(s.name)}">{html.escape(s.name)}</h2>',
           f'<p class="meta">output {html.escape(s.output)}, {len(s.points)} points, window '
           f'{s.window_ms / 3.6e6:g} h every {s.step_ms / 3.6e6:g} h, baseline '
           f'{format_time(s.baseline[0])} to {format_time(s.baseline[1])}']
    if lim:
        out.append(f'; limits from {lim.baseline_windows} baseline windows: RMSE &le; '
                   f'{_fmt(lim.rmse_high)} (mean {_fmt(lim.rmse_mean)} + {s.chart.rmse_k:g} sd), '
                   f'EWMA(&lambda;={s.chart.ewma_lambda:g}) of bias in [{_fmt(lim.ewma_low)}, '
                   f'{_fmt(lim.ewma_high)}]; alarm: {s.chart.alarm_m} of {s.chart.alarm_n} '
                   'windows out')
    out.append("</p>")
    lines_r = [(lim.rmse_high, "RMSE limit")] if lim else []
    lines_b = [(lim.ewma_low, "EWMA low"), (lim.ewma_high, "EWMA high")] if lim else []
    out.append(_chart(f"window RMSE ({s.output})", xs, rmse, lines=lines_r, marks=marks,
                      band=s.baseline))
    out.append(_chart("window bias (grey) and its EWMA (blue)", xs, bias, lines=lines_b,
                      marks=marks, band=s.baseline, extra_series=ewma))
    if failed:
        items = "".join(f"<li>{html.escape(r['start'])}: {html.escape(r['error'])}</li>"
                        for r in failed[:20])
        more = f"<li>... {len(failed) - 20} more</li>" if len(failed) > 20 else ""
        out.append(f"<p>{len(failed)} failed window(s):</p><ul>{items}{more}</ul>")
    return "\n".join(out)


def fleet_table(assessments) -> str:
    head = ("<tr><th>sensor</th><th>status</th><th>windows</th><th>failed</th><th>history "
            "fallback</th><th>last RMSE</th><th>last bias</th><th>first alarm</th></tr>")
    body = []
    for a in assessments:
        st = a.status
        last = a.rows[st.last] if st.last is not None else None
        first = a.rows[st.first_alarm]["end"] if st.first_alarm is not None else ""
        colour = STATUS_COLOUR.get(st.status, "#555")
        body.append(
            f'<tr><td><a href="#{html.escape(a.sensor.name)}">{html.escape(a.sensor.name)}</a></td>'
            f'<td><span class="badge" style="background:{colour}">{html.escape(st.status)}</span></td>'
            f'<td class="num">{len(a.rows)}</td>'
            f'<td class="num">{sum(r["status"] == "failed" for r in a.rows)}</td>'
            f'<td class="num">{sum(r["route"] == "history" for r in a.rows)}</td>'
            f'<td class="num">{_fmt(number(last["rmse"])) if last else ""}</td>'
            f'<td class="num">{_fmt(number(last["bias"])) if last else ""}</td>'
            f"<td>{html.escape(first)}</td></tr>")
    return f"<table>{head}{''.join(body)}</table>"


def write_report(path, fleet, summary, span) -> Path:
    alarms = sum(a.status.status == "alarm" for a in summary.assessments)
    page = [
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">",
        "<title>Soft-sensor fleet monitor</title>", f"<style>{CSS}</style></head><body>",
        "<h1>Soft-sensor fleet monitor</h1>",
        f'<p class="meta">fleet {html.escape(Path(fleet.source).name)}, {len(fleet.sensors)} '
        f"sensors, span {format_time(span[0])} to {format_time(span[1])}; {summary.planned} windows "
        f"({summary.before} from earlier runs, {summary.run} this run, {summary.failed} of them "
        f"failed); {alarms} sensor(s) in alarm.</p>",
        fleet_table(summary.assessments),
        '<p class="legend"><span>&#9679; window</span><span style="color:#c62828">&#9679; in '
        'alarm</span><span style="color:#ef6c00">&#9633; history fallback</span>'
        '<span style="background:#e3f2fd">&nbsp;baseline&nbsp;</span>'
        '<span style="color:#c62828">- - limit</span></p>',
    ]
    page += [sensor_section(a) for a in summary.assessments]
    page.append("</body></html>\n")
    path = Path(path)
    path.write_text("\n".join(page), encoding="utf-8")
    return path
