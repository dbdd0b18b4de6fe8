"""The monitor's two pages (report.html and the live page) in a real headless Chromium: texts of
a fleet or a folder shown literally and never run, layouts that fit at 1 400 and 800 px without
overlapping labels, and a report of bounded size whatever the history."""

import dataclasses
import json
import math
import os
import re

import numpy as np
import pytest

from browser import CHROMIUM, chromium_page
from corvane_kit.monitor import charts, html
from corvane_kit.monitor.alerts import ALERTS_FILE
from corvane_kit.monitor.dashboard import Dashboard
from corvane_kit.monitor.engine import RunSummary, assess
from corvane_kit.monitor.fleet import load_fleet
from corvane_kit.monitor.live_example import write_live_fleet
from corvane_kit.monitor.store import WindowStore
from corvane_kit.platform import format_time, parse_time
from page_charts import ChartShades

HOUR_MS = 3_600_000
LIVE = parse_time("2026-03-06 12:00:00")
# Markup, quotes and an entity: run as code it sets a global and the title; shown as text it reads
# as written.
# No ',' or ';' in it: a tag holds neither (the contributors are stored as a list joined by ';').
HOSTILE = "<script>window.__pwned=1</script><img src=x onerror=\"document.title='pwned'\">\"'&amp;"
needs_chromium = pytest.mark.skipif(CHROMIUM is None, reason="needs Chromium (tools/system-packages.txt)")


def window_row(sensor, start, rmse, bias, **extra):
    row = {
        "sensor": sensor,
        "start": format_time(start),
        "end": format_time(start + 2 * HOUR_MS),
        "route": "cleaning",
        "samples": 24,
        "spe": 0.05,
        "rmse": rmse,
        "mae": rmse and rmse * 0.8,
        "bias": bias,
        "r2": 0.5,
        "status": "ok",
        "error": "",
        "out_of_range": 0.0,
        "t2": 3.0,
        "t2_limit": 10.0,
        "q": 1.0,
        "q_limit": 4.0,
    }
    row.update(extra)
    return row


def fill(out, fleet, tag, live_hours=24, gap_hours=12, seed=5):
    """The baseline's windows, a gap, then live windows of which the last third is in alarm
    (RMSE far up, T² above its limit, `tag` the contributor and the furthest input)."""
    store = WindowStore(out)
    rng = np.random.default_rng(seed)
    for s in fleet.sensors:
        starts = [a for a, _ in s.windows(*s.baseline)]
        begin = s.baseline[1] + gap_hours * HOUR_MS
        starts += list(range(begin, begin + live_hours * HOUR_MS, s.step_ms))
        for k, a in enumerate(starts):
            bad = k >= len(starts) - len(starts) // 6
            extra = (
                {
                    "t2": 40.0,
                    "contributors": f"{tag};TEP.PURGE_FLOW",
                    "out_of_range": 0.25,
                    "furthest": f"{tag} 0.8",
                    "beyond_normal": f"{tag} 0.8",
                }
                if bad
                else {}
            )
            store.append(
                window_row(
                    s.name,
                    a,
                    (3.0 if bad else 0.5) + 0.05 * rng.standard_normal(),
                    0.05 * rng.standard_normal(),
                    **extra,
                )
            )
        failed = begin + live_hours * HOUR_MS
        store.append(
            window_row(
                s.name,
                failed,
                "",
                "",
                status="failed",
                error=tag,
                t2="",
                q="",
                t2_limit="",
                q_limit="",
                out_of_range="",
                spe="",
                r2="",
                samples=0,
            )
        )
    store.close()


def summary_of(fleet, out):
    from corvane_kit.monitor.dashboard import read_rows

    rows = read_rows(out)
    assessments = [assess(s, [r for r in rows if r["sensor"] == s.name]) for s in fleet.sensors]
    return RunSummary(len(rows), 0, len(rows), 0, 1.0, 1, assessments)


def write_pages(fleet, out):
    """report.html, as a run writes it, from the rows in `out`."""
    rows = summary_of(fleet, out)
    ends = [parse_time(r["end"]) for a in rows.sensors for r in a.rows]
    return html.write_report(out / "report.html", fleet, rows, (min(ends) - 4 * HOUR_MS, max(ends)))


@pytest.fixture
def hostile(tmp_path):
    """A fleet whose every free text (tags, the output, the unit, the normal data's names, the
    file's name) and a folder whose every text (contributors, furthest input, error, alerts)
    carry markup."""
    path = write_live_fleet(tmp_path / "fleet", "127.0.0.1", "127.0.0.1:1")
    fleet = load_fleet(path)
    bent = []
    for s in fleet.sensors:
        points = tuple(
            HOSTILE + str(i) if t == "1" else p
            for i, (p, t) in enumerate(zip(s.points, s.types, strict=True))
        )
        inputs = dataclasses.replace(s.inputs, normal=(HOSTILE,))
        bent.append(dataclasses.replace(s, points=points, unit=HOSTILE, inputs=inputs))
    fleet = dataclasses.replace(
        fleet,
        sensors=tuple(bent) if isinstance(fleet.sensors, tuple) else bent,
        source=str(tmp_path / f"fleet{HOSTILE}.toml".replace("/", "_")),
    )
    out = tmp_path / "out"
    fill(out, fleet, HOSTILE)
    alert = {k: HOSTILE for k in ("id", "time", "sensor", "kind", "event", "message")}
    alert["contributors"] = [HOSTILE]
    (out / ALERTS_FILE).write_text(json.dumps(alert) + "\n")
    return fleet, out


@pytest.fixture(scope="module")
def browser():
    with chromium_page() as page:
        yield page


def load(browser, url, width=1400):
    browser.set_viewport_size({"width": width, "height": 900})
    browser.goto(url)  # returns at the load event: images and their error handlers are done
    browser.wait_for_selector("h1")


def polls(browser, count):
    """Returns once the live page has sent `count` more /state requests: the one after a request
    goes out once its answer has been handled (swapped in or not)."""
    for _ in range(count):
        with browser.expect_request(lambda r: "/state" in r.url, timeout=60_000):
            pass


@needs_chromium
@pytest.mark.parametrize("which", ["report", "live", "live all"])
def test_texts_of_the_fleet_and_the_folder_are_shown_and_never_run(hostile, browser, which):
    fleet, out = hostile
    if which == "report":
        url, scripts, ctx = write_pages(fleet, out).as_uri(), 0, None
    else:
        ctx = Dashboard(fleet, out).start()
        url, scripts = ctx.url + ("?span=all" if which.endswith("all") else ""), 1
    try:
        load(browser, url)
        if ctx is not None:
            polls(browser, 2)  # the live page's script has swapped its content in once
        assert browser.evaluate("window.__pwned === undefined")
        assert not browser.evaluate("document.title.includes('pwned')")
        assert browser.evaluate("document.querySelectorAll('script').length") == scripts
        assert browser.evaluate("document.querySelectorAll('img').length") == 0
        text = browser.evaluate("document.body.innerText")
        # Shown literally where each text is shown: the unit, the output (chart titles and the
        # meta line), the contributors (alarm windows and episodes), the error, the alerts.
        wanted = {"report": 4, "live": 6, "live all": 6}[which]
        assert text.count(HOSTILE) >= wanted, text[:2000]
        svg = browser.evaluate("[...document.querySelectorAll('svg')].map(s => s.textContent).join('\\n')")
        assert HOSTILE in svg
        cells = browser.evaluate("[...document.querySelectorAll('td')].map(c => c.textContent)")
        assert any(c.startswith("furthest: " + HOSTILE) for c in cells)
        assert any(HOSTILE in c and c.count(HOSTILE) == 1 and "PURGE_FLOW" in c for c in cells), [
            c for c in cells if "pwned" in c
        ]
    finally:
        if ctx is not None:
            ctx.stop()


# Every element of the page within its container, the document no wider than the window, and no
# two labels of a chart (ticks, limits, title) on each other, nor on a point.
LAYOUT_FAULTS = r"""
(() => {
  const faults = [];
  const doc = document.documentElement;
  if (doc.scrollWidth > doc.clientWidth) faults.push(`document ${doc.scrollWidth} > ${doc.clientWidth}`);
  for (const el of document.body.querySelectorAll('*')) {
    if (el.closest('svg') && el.tagName.toLowerCase() !== 'svg') continue;
    const parent = el.parentElement;
    const r = el.getBoundingClientRect(), p = parent.getBoundingClientRect();
    if (r.width && r.right > p.right + 1)
      faults.push(`${el.tagName} ${(el.textContent || '').slice(0, 40)} ` +
                  `ends at ${r.right}, its container at ${p.right}`);
    if (getComputedStyle(el).display !== 'inline' && el.scrollWidth > el.clientWidth + 1 && el.clientWidth)
      faults.push(`${el.tagName} ${(el.textContent || '').slice(0, 40)} ` +
                  `overflows (${el.scrollWidth} > ${el.clientWidth})`);
  }
  const hit = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 &&
                        a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  for (const svg of document.querySelectorAll('svg')) {
    const labels = [...svg.querySelectorAll('text')].map(t => [t.textContent, t.getBoundingClientRect()]);
    const marks = [...svg.querySelectorAll('circle, path')].map(m => m.getBoundingClientRect());
    labels.forEach(([a, ra], i) => {
      labels.slice(i + 1).forEach(([b, rb]) => { if (hit(ra, rb)) faults.push(`labels "${a}" and "${b}" overlap`); });
      if (marks.some(m => hit(ra, m))) faults.push(`label "${a}" covers a point`);
    });
  }
  return faults;
})()
"""


@pytest.fixture
def plant(tmp_path):
    fleet = load_fleet(write_live_fleet(tmp_path / "fleet", "127.0.0.1", "127.0.0.1:1"))
    fleet = dataclasses.replace(
        fleet, sensors=type(fleet.sensors)(dataclasses.replace(s, unit="mol %") for s in fleet.sensors)
    )
    out = tmp_path / "out"
    fill(out, fleet, "TEP.REACTOR_COOLING_WATER_VALVE")
    (out / ALERTS_FILE).write_text(
        json.dumps(
            {
                "id": "feed_A-1",
                "time": "2026-03-07 10:00:00",
                "sensor": "feed_A",
                "kind": "inputs",
                "event": "start",
                "contributors": ["TEP.REACTOR_COOLING_WATER_VALVE", "TEP.PURGE_FLOW"],
                "message": "feed_A: inputs alarm since 2026-03-07 08:00 (TEP.REACTOR_COOLING_WATER_VALVE, "
                "TEP.PURGE_FLOW)",
            }
        )
        + "\n"
    )
    return fleet, out


@needs_chromium
@pytest.mark.parametrize("width", [1400, 800])
@pytest.mark.parametrize("which", ["report", "live", "live all"])
def test_the_pages_fit_the_window_and_no_label_covers_another(plant, browser, which, width):
    fleet, out = plant
    ctx = None
    if which == "report":
        url = write_pages(fleet, out).as_uri()
    else:
        ctx = Dashboard(fleet, out).start()
        ctx.clock_ms = parse_time("2026-03-07 13:00:00")
        url = ctx.url + ("?span=all" if which.endswith("all") else "")
    try:
        load(browser, url, width)
        faults = browser.evaluate(LAYOUT_FAULTS)
        shots = os.environ.get("CORVANE_PAGE_SHOTS")
        if shots:
            browser.screenshot(
                path=os.path.join(shots, f"{which.replace(' ', '-')}-{width}.png"), full_page=True
            )
        assert faults == [], "\n".join(faults[:30])
        charts_drawn = 6 * len(fleet.sensors)  # RMSE, EWMA, bias, T², Q, range
        assert browser.evaluate("document.querySelectorAll('svg.chart').length") == charts_drawn
        # The live page's charts start after the baseline unless the whole history is asked for,
        # and stay so as the page updates itself.
        bands = 0 if which == "live" else charts_drawn
        assert browser.evaluate("document.querySelectorAll('svg rect.band').length") == bands
        if ctx is not None:
            before = browser.evaluate("document.querySelector('#live p.live').textContent")
            ctx.clock_ms += HOUR_MS
            browser.wait_for_function(
                "before => document.querySelector('#live p.live').textContent !== before",
                arg=before,
                timeout=60_000,
            )
            assert browser.evaluate("document.querySelectorAll('svg rect.band').length") == bands
    finally:
        if ctx is not None:
            ctx.stop()


@pytest.mark.parametrize(
    "value, unit, refused",
    [
        (None, "", None),
        ('"mol %"', "mol %", None),
        ('"<b>°C</b>"', "<b>°C</b>", None),
        ("5", None, "unit must be a text"),
        ('"' + "x" * 41 + '"', None, "more than 40"),
        ('"a\\tb"', None, "control character"),
    ],
)
def test_the_unit_key_is_an_optional_short_text(value, unit, refused):
    from corvane_kit.monitor.fleet import FleetError, parse_fleet
    from monitor_helpers import fleet_text, sensor_block

    text = fleet_text(sensor_block(unit=value))
    if refused:
        with pytest.raises(FleetError, match=refused):
            parse_fleet(text)
    else:
        assert parse_fleet(text).sensors[0].unit == unit


def test_the_live_page_says_while_limits_are_computed_and_lists_each_thing_once(tmp_path):
    from corvane_kit.monitor.dashboard import render

    fleet = load_fleet(write_live_fleet(tmp_path / "fleet", "127.0.0.1", "127.0.0.1:1"))
    out = tmp_path / "out"
    out.mkdir()
    empty = render(fleet, out)
    assert 'plant clock <b class="time">not started yet</b>' in empty
    wanted = len(fleet.sensors[0].windows(*fleet.sensors[0].baseline))
    assert f"feed_A 0 of {wanted} baseline windows" in empty and ">computing limits<" in empty
    store = WindowStore(out)
    s = fleet.sensors[0]
    for a, _ in s.windows(*s.baseline)[: s.chart.min_baseline + 2]:
        store.append(window_row(s.name, a, 0.5, 0.01))
    store.close()
    # Limits from the first windows of the baseline (enough for a chart) are not shown as the
    # sensor's state.
    partial = render(fleet, out)
    assert f"feed_A {s.chart.min_baseline + 2} of {wanted} baseline windows" in partial
    assert re.search(
        r'<a href="#feed_A">feed_A</a></td><td><span class="badge"[^>]*>computing limits<', partial
    )
    fill(tmp_path / "full", fleet, "TEP.REACTOR_COOLING_WATER_VALVE")
    store = WindowStore(tmp_path / "full")
    after = parse_time(read_last_end(tmp_path / "full"))
    for k in range(3):  # back to normal, each window still naming its largest inputs
        store.append(window_row("feed_A", after + k * 2 * HOUR_MS, 0.5, 0.01, contributors="TEP.X"))
    store.close()
    page = render(fleet, tmp_path / "full")
    assert "Computing limits" not in page and ">computing limits<" not in page
    # The normal data listed once per sensor; shares as percentages; contributors on alarm windows
    # only.
    assert page.count("tep:normal_seed26") == len(fleet.sensors)
    assert '<td class="num">25 %</td>' in page
    latest = re.search(r'<table class="latest">(.*?)</table>', page, re.S).group(1)
    rows = re.findall(r'<tr class="(\w[\w-]*)".*?<td class="tags">(.*?)</td></tr>', latest)
    assert {"ok", "alarm"} <= {status for status, _ in rows}
    for status, tags in rows:
        assert bool(tags) == (status == "alarm"), (status, tags)


def read_last_end(folder):
    from corvane_kit.monitor.dashboard import read_rows

    return max(r["end"] for r in read_rows(folder))


@pytest.mark.parametrize(
    "lo, hi, expected",
    [
        (0.0, 0.9, [0.0, 0.2, 0.4, 0.6, 0.8, 1.0]),
        (0.163, 0.422, [0.1, 0.2, 0.3, 0.4, 0.5]),
        (-0.0601, 0.0253, [-0.1, -0.05, 0.0, 0.05]),
        (0.0, 40.0, [0.0, 10.0, 20.0, 30.0, 40.0]),
        (0.4, 3.1, [0.0, 1.0, 2.0, 3.0, 4.0]),
        (5.0, 5.0, [4.0, 6.0, 8.0, 10.0]),
        (1200.0, 98000.0, [0.0, 20000.0, 40000.0, 60000.0, 80000.0, 100000.0]),
    ],
)
def test_axis_ticks_are_round_and_cover_the_values(lo, hi, expected):
    ticks = charts.nice_ticks(lo, hi)
    assert ticks == pytest.approx(expected)
    assert ticks[0] <= lo and ticks[-1] >= hi
    step = ticks[1] - ticks[0]
    assert round(step / 10 ** math.floor(math.log10(step)), 9) in (1, 2, 5)


def test_time_ticks_fall_on_whole_hours_and_days():
    day = 86_400_000
    x0 = parse_time("2026-03-06 12:00:00") + 1_800_000
    ticks = charts.time_ticks(x0, x0 + day)
    assert 3 <= len(ticks) <= 6 and all(t % 3_600_000 == 0 and x0 <= t <= x0 + day for t in ticks)
    long = charts.time_ticks(x0, x0 + 30 * day)
    assert 3 <= len(long) <= 6 and all(t % day == 0 for t in long)


@pytest.mark.parametrize("n, buckets", [(50, 40), (10_000, 100), (100_000, 300)])
def test_the_envelope_keeps_each_buckets_extremes_and_its_first_flagged_point(n, buckets):
    rng = np.random.default_rng(n)
    xs = np.sort(rng.uniform(0, 1e6, n)).tolist()
    ys = rng.standard_normal(n)
    ys[rng.integers(0, n, n // 50)] = math.nan
    ys = ys.tolist()
    flags = (rng.uniform(size=n) < 0.01).tolist()
    keep = charts.envelope(xs, ys, flags, 0.0, 1e6, buckets)
    assert keep == sorted(keep) and len(keep) <= max(3 * buckets, 0)
    finite = [i for i in range(n) if math.isfinite(ys[i])]
    if n <= 2 * buckets:
        assert keep == finite
        return
    kept = set(keep)
    width = 1e6 / buckets
    by_bucket = {}
    for i in finite:
        by_bucket.setdefault(min(int(xs[i] / width), buckets - 1), []).append(i)
    for members in by_bucket.values():
        values = [ys[i] for i in members]
        assert any(ys[i] == max(values) for i in kept.intersection(members))
        assert any(ys[i] == min(values) for i in kept.intersection(members))
        if any(flags[i] for i in members):
            assert any(flags[i] for i in kept.intersection(members))


def long_history(tmp_path, n):
    """A fleet and the assessment of `n` windows of its first sensor, with 300 short excursions of
    the RMSE and 300 of the T², one window to five long each, and one RMSE spike of 9; the
    spike's index."""
    fleet = load_fleet(write_live_fleet(tmp_path / "fleet", "127.0.0.1", "127.0.0.1:1"))
    s = fleet.sensors[0]
    rng = np.random.default_rng(7)
    rmse = 0.5 + 0.05 * rng.standard_normal(n)
    t2 = rng.uniform(1, 5, n)
    base = len(s.windows(*s.baseline))
    for series, value in ((rmse, 3.0), (t2, 30.0)):
        for at in rng.choice(np.arange(base + 10, n - 10), 300, replace=False):
            series[at : at + rng.integers(1, 6)] = value
    spike = int(rng.integers(base + 10, n - 10))
    rmse[spike] = 9.0
    rows = []
    for k in range(n):
        row = window_row(
            s.name,
            s.baseline[0] + k * s.step_ms,
            float(rmse[k]),
            float(0.05 * rng.standard_normal()),
            t2=float(t2[k]),
        )
        rows.append({c: str(v) for c, v in row.items()})
    a = assess(s, rows)
    span = (s.baseline[0], s.baseline[0] + n * s.step_ms)
    path = html.write_report(tmp_path / "report.html", fleet, RunSummary(n, 0, n, 0, 1.0, 1, [a]), span)
    return a, path, spike


@needs_chromium
@pytest.mark.parametrize("width", [1400, 800])
def test_a_long_history_fits_the_window_too(tmp_path, browser, width):
    _, path, _ = long_history(tmp_path, 20_000)
    load(browser, path.as_uri(), width)
    faults = browser.evaluate(LAYOUT_FAULTS)
    assert faults == [], "\n".join(faults[:30])


def test_a_report_of_a_long_history_stays_small_and_draws_every_alarm_window(tmp_path):
    # 10^5 windows of one sensor: 23 years of 2-hour windows.
    n = 100_000
    a, path, spike = long_history(tmp_path, n)
    page = path.read_text()
    size = len(page.encode())
    print(f"report of {n} windows: {size / 1e6:.2f} MB")
    assert size < 5e6
    assert f"each chart draws at most {html.MAX_POINTS} points" in page
    assert "corvane-kit monitor export DIR" in page
    # The excursion that stands out most is drawn, as a point of its own.
    assert (
        f"{format_time(int((parse_time(a.rows[spike]['start']) + parse_time(a.rows[spike]['end'])) / 2))}: 9"
        in page
    )
    parsed = ChartShades()
    parsed.feed(page)
    by_kind = {"residual": parsed.charts[0]["shades"], "inputs": parsed.charts[3]["shades"]}
    assert "RMSE" in parsed.charts[0]["title"] and "T²" in parsed.charts[3]["title"]
    mids = [(parse_time(r["start"]) + parse_time(r["end"])) / 2 for r in a.rows]
    x0, x1 = min(mids), max(mids)
    inner = html.W - html.PAD_L - html.PAD_R
    alarms = 0
    for r, mid in zip(a.rows, mids, strict=True):
        for kind, shades in by_kind.items():
            if kind in r["alarm_kind"].split("+"):
                alarms += 1
                x = html.PAD_L + (mid - x0) / (x1 - x0) * inner
                assert any(lo - 0.1 <= x <= hi + 0.1 for lo, hi in shades), (kind, r["start"])
    assert alarms >= 600


# -- every alarm with its reason ----------------------------------------------------------------

LIVE_WINDOWS = 12
FIRST_BAD = 6  # the live window from which each case's figure is beyond its limit


def _bad_rmse(row, k):
    row["rmse"] = 3.0


def _bad_bias(row, k):
    row["bias"] = 2.0


def _bad_t2(row, k):
    row["t2"] = 40.0


def _bad_q(row, k):
    row["q"] = 20.0


def _bad_range(row, k):
    row["furthest"] = row["beyond_normal"] = "TEP.A_FEED 0.9"
    row["out_of_range"] = 1.0


def _bad_sample(row, k):
    row["inputs_alarm_at"] = format_time(parse_time(row["start"]) + (10 + k) * 60_000)


# (chart title, how a live window goes bad from FIRST_BAD on, the alarm kind it raises: None
# where the window's alarm kind is not its to set)
ALARM_TESTS = [
    ("window RMSE", _bad_rmse, "residual"),
    ("EWMA of the window bias", _bad_bias, "residual"),
    ("T² of the inputs", _bad_t2, "inputs"),
    ("Q (residual, SPE)", _bad_q, "inputs"),
    ("range test", _bad_range, "inputs"),
    ("sample test", _bad_sample, None),
]


def _alarm_store(tmp_path, spoil, in_baseline=()):
    """One sensor (judging samples too) with its baseline, then LIVE_WINDOWS quiet windows of
    which those from FIRST_BAD on are spoiled by `spoil` (and the baseline's windows numbered
    `in_baseline`); the fleet, the folder, the live rows."""
    # Windows end to end, so the first spoiled window is the crossing.
    fleet = load_fleet(write_live_fleet(tmp_path / "fleet", "127.0.0.1", "127.0.0.1:1", step="2h"))
    s = fleet.sensors[0]
    s = dataclasses.replace(s, inputs=dataclasses.replace(s.inputs, samples=True))
    fleet = dataclasses.replace(fleet, sensors=type(fleet.sensors)([s]))
    out = tmp_path / "out"
    store = WindowStore(out)
    rng = np.random.default_rng(3)
    starts = [a for a, _ in s.windows(*s.baseline)]
    live = list(range(s.baseline[1], s.baseline[1] + LIVE_WINDOWS * s.step_ms, s.step_ms))
    rows = []
    for k, a in enumerate(starts + live):
        row = window_row(
            s.name,
            a,
            0.5 + 0.05 * rng.standard_normal(),
            0.05 * rng.standard_normal(),
            t2=float(rng.uniform(2, 4)),
            contributors="TEP.A_FEED;TEP.PURGE_FLOW",
            furthest="",
            beyond_normal="",
        )
        if (a in live and live.index(a) >= FIRST_BAD) or k in in_baseline:
            spoil(row, k)
        store.append(row)
        rows.append(row)
    store.close()
    return fleet, out, rows[len(starts) :]


@pytest.mark.parametrize("which", ["report", "live"])
@pytest.mark.parametrize("title, spoil, kind", ALARM_TESTS, ids=[t[0].split()[0] for t in ALARM_TESTS])
def test_each_alarm_test_has_its_chart_with_the_crossing_marked(tmp_path, which, title, spoil, kind):
    from corvane_kit.monitor.dashboard import render

    fleet, out, live = _alarm_store(tmp_path, spoil)
    s = fleet.sensors[0]
    if which == "report":
        page = write_pages(fleet, out).read_text()
    else:
        page = render(fleet, out, clock_ms=parse_time(live[-1]["end"]))
    parsed = ChartShades()
    parsed.feed(page)
    titles = [c["title"] for c in parsed.charts] + parsed.empty
    for wanted, _, _ in ALARM_TESTS:  # every test has its chart, whatever raised the alarm
        assert sum(t.startswith(wanted) for t in titles) == 1, (wanted, titles)
    crossed = {c["title"]: c["crossings"] for c in parsed.charts if c["crossings"]}
    assert [t for t in crossed if not t.startswith(title)] == [], "only the spoiled test crossed"
    (got,) = [c for t, c in crossed.items() if t.startswith(title)]
    a = assess(s, [{k: "" if v is None else str(v) for k, v in r.items()} for r in read_rows_of(out)])
    lim = a.limits
    if title.startswith("EWMA"):  # the EWMA leaves its limits some windows after the bias does
        first = next(
            r for r in a.rows if r["ewma"] is not None and not lim.ewma_low <= r["ewma"] <= lim.ewma_high
        )
    else:
        first = live[FIRST_BAD]
    mid = (parse_time(first["start"]) + parse_time(first["end"])) // 2
    assert got[0][1].startswith(f"crossed the limit at {format_time(mid)}"), got[0]
    if kind is not None:
        assert kind in a.rows[-1]["alarm_kind"].split("+")
        (chart,) = [c for c in parsed.charts if c["title"].startswith(title)]
        # The alarm's episode is shaded from the crossing on (the m-of-n rule may wait a window).
        shaded = sorted(re.findall(r"alarm (\S+ \S+) to", tip)[0] for _, tip in chart["tips"])
        assert shaded and shaded[0] >= first["start"][:16], (shaded, first["start"])


def read_rows_of(out):
    from corvane_kit.monitor.dashboard import read_rows

    return read_rows(out)


@pytest.mark.parametrize(
    "furthest, beyond_normal, range_out, test_limit, share_note",
    [
        ("", "", 0.3, "≤ 0.3 training ranges", ""),  # every input inside
        # Outside the training range, inside what normal operation reached: an ok window.
        ("V7 0.5", "", 0.3, "≤ 0.3 training ranges", "normal operation reached that far, no alarm"),
        ("V7 0.5", "V7 0.2", 0.3, "≤ 0.3 training ranges", "not beyond the range limit of 0.3, no alarm"),
        ("V7 0.5", "V7 0.4", 0.3, "≤ 0.3 training ranges: beyond, out", "furthest: V7, 0.5 training"),
        ("V7 0.5", "V7 0.4", 0.0, "off", "the range test is off"),
    ],
)
def test_the_share_outside_the_training_range_agrees_with_the_windows_status(
    furthest, beyond_normal, range_out, test_limit, share_note
):
    from corvane_kit.monitor.report_view import _range_rows

    last = {"t2": "1", "out_of_range": "1" if furthest else "0", "furthest": furthest}
    last["beyond_normal"] = beyond_normal
    (_, value, limit), (_, share, note) = _range_rows(last, range_out)
    assert limit == test_limit and share == ("100 %" if furthest else "0 %")
    assert share_note in note and (share_note or note == "")
    assert value == (
        f"{beyond_normal.split()[1]} training ranges (V7)" if beyond_normal else "0 (every input inside)"
    )


@pytest.mark.parametrize(
    "normal_mean, note",
    [
        (0.12, None),  # normal data like the baseline: the limits sit around both
        # The case: many normal windows at 0 pull the centre off the baseline's +0.12.
        (0.0, "The baseline's own mean bias 0.12"),
    ],
)
def test_each_limit_says_what_it_was_made_from_and_by_which_rule(normal_mean, note):
    from corvane_kit.monitor.fleet import parse_fleet
    from corvane_kit.monitor.normal_windows import NormalFigures
    from corvane_kit.monitor.report_view import limit_provenance
    from monitor_helpers import fleet_text, sensor_block

    s = parse_fleet(fleet_text(sensor_block("c4"))).sensors[0]
    rng = np.random.default_rng(1)
    normal = NormalFigures(
        ("tep:normal",), tuple(normal_mean + 0.02 * rng.standard_normal(200)), (0.5,) * 200
    )
    lim = charts.baseline_limits(0.12 + 0.02 * rng.standard_normal(12), [0.5] * 12, s.chart, normal)
    assert lim.baseline_bias_mean == pytest.approx(0.12, abs=0.02)
    assert lim.normal_bias_mean == pytest.approx(normal_mean, abs=0.01)
    rows, notes = limit_provenance(s, lim, (9.5, 2.5))
    by_name = {name: (value, came, rule) for name, value, came, rule in rows}
    assert set(by_name) == {"RMSE limit", "EWMA limits", "T² limit", "Q limit", "range limit"}
    assert "12 windows of the baseline" in by_name["EWMA limits"][1]
    assert "200 windows of the normal data" in by_name["EWMA limits"][1]
    assert by_name["EWMA limits"][2].startswith(f"their mean bias {html.fmt(lim.bias_mean)} ± ")
    assert by_name["T² limit"][0] == "9.5" and "99.5 % quantile of their T²" in by_name["T² limit"][2]
    if note is None:
        assert notes == []
    else:
        (got,) = notes
        assert (
            got.startswith(note)
            and "outside the EWMA limits" in got
            and "200 (mean " in got
            and "which outnumber them" in got
        )
        assert not lim.ewma_low <= lim.baseline_bias_mean <= lim.ewma_high


@pytest.mark.parametrize("which", ["report", "live"])
@pytest.mark.parametrize("in_baseline, flagged", [((), False), ((3, 4, 5), True)])
def test_an_alarm_inside_the_baseline_flags_the_baseline_as_not_normal(tmp_path, which, in_baseline, flagged):
    from corvane_kit.monitor.dashboard import render

    fleet, out, live = _alarm_store(tmp_path, _bad_t2, in_baseline)
    if which == "report":
        page = write_pages(fleet, out).read_text()
    else:
        page = render(fleet, out, clock_ms=parse_time(live[-1]["end"]))
    assert page.count("baseline not normal</span>") == flagged  # in the fleet table
    flag = re.findall(r'<p class="warning baseline-flag">(.*?)</p>', page)
    assert len(flag) == flagged
    if flagged:
        assert flag[0].startswith("Baseline not normal: 1 alarm episode(s) began inside the baseline")
        assert "Choose another baseline span" in flag[0] and "normal = [...]" in flag[0]
