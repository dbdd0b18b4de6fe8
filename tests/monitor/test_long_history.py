"""A long history built directly in a folder's store (no cluster): the report and the live page
drawn from the sensors' summaries and the store's chart buckets stay small whatever the history,
say the span they show and how to get the rows, and keep every alarm window and the largest
excursion visible."""

import numpy as np
import pytest

from corvane_kit.monitor import html
from corvane_kit.monitor.engine import RunSummary
from corvane_kit.monitor.fleet import parse_fleet
from corvane_kit.monitor.store import WindowStore
from corvane_kit.monitor.summaries import summarize_fleet
from corvane_kit.platform import format_time, parse_time
from monitor_helpers import fleet_text, sensor_block
from page_charts import ChartShades

WINDOWS = 40_000  # per sensor: 18 years of 4-hour windows


@pytest.fixture(scope="module")
def long_folder(tmp_path_factory):
    """Two sensors of WINDOWS windows each, with 200 short excursions of the RMSE and 200 of
    the T² per sensor, one RMSE spike of 9 on the first; the folder, the fleet, the spike's
    start and the summaries."""
    folder = tmp_path_factory.mktemp("long")
    defaults = (
        'window = "4h"\nstep = "4h"\nbaseline = ["2026-01-01 00:00:00", "2026-01-06 00:00:00"]\n'
        'interval = 300000\ncondition = "()"\n'
    )
    fleet = parse_fleet(fleet_text(sensor_block("a"), sensor_block("b"), defaults=defaults))
    rng = np.random.default_rng(3)
    store = WindowStore(folder, say=lambda line: None)
    spike = None
    for s in fleet.sensors:
        rmse = 0.5 + 0.05 * rng.standard_normal(WINDOWS)
        t2 = rng.uniform(1, 5, WINDOWS)
        base = len(s.windows(*s.baseline))
        for values, high in ((rmse, 3.0), (t2, 30.0)):
            for at in rng.choice(np.arange(base + 10, WINDOWS - 10), 200, replace=False):
                values[at : at + rng.integers(1, 6)] = high
        if spike is None:
            at = int(rng.integers(base + 10, WINDOWS - 10))
            rmse[at] = 9.0
            spike = format_time(s.baseline[0] + at * s.step_ms)
        bias = 0.05 * rng.standard_normal(WINDOWS)
        store.append_many(
            {
                "sensor": s.name,
                "start": format_time(s.baseline[0] + k * s.step_ms),
                "end": format_time(s.baseline[0] + k * s.step_ms + s.window_ms),
                "route": "cleaning",
                "samples": 48,
                "rmse": float(rmse[k]),
                "bias": float(bias[k]),
                "t2": float(t2[k]),
                "t2_limit": 10.0,
                "q": 1.0,
                "q_limit": 4.0,
                "status": "ok" if k % 997 else "no-data",
                "error": "" if k % 997 else "no samples",
            }
            for k in range(WINDOWS)
        )
    sensors = summarize_fleet(store, fleet, {})
    store.close()
    return folder, fleet, spike, sensors


def _alarm_windows(folder, name, kind):
    from corvane_kit.monitor.store import StoreReader

    with StoreReader(folder) as reader:
        return [
            (parse_time(r["start"]), parse_time(r["end"]))
            for r in reader.rows(name)
            if kind in r["alarm_kind"].split("+")
        ]


def test_the_report_stays_small_and_draws_every_alarm_window(long_folder, tmp_path):
    folder, fleet, spike, sensors = long_folder
    first, last = sensors[0].sensor.baseline[0], parse_time(sensors[0].last_end)
    summary = RunSummary(2 * WINDOWS, 2 * WINDOWS, 0, 0, 1.0, 1, sensors)
    page = html.write_report(tmp_path / "report.html", fleet, summary, (first, last)).read_text()
    size = len(page.encode())
    print(f"report of {2 * WINDOWS} windows: {size / 1e6:.2f} MB")
    assert size < 5e6
    assert f"span {format_time(first)[:16]} to {format_time(last)[:16]}" in page
    assert f"each chart draws at most {html.MAX_POINTS} points" in page
    assert "corvane-kit monitor export DIR" in page
    # The spike stands out: drawn as a point of its own, with its time and value.
    s = fleet.sensors[0]
    assert f"{format_time(parse_time(spike) + s.window_ms // 2)}: 9" in page
    parsed = ChartShades()
    parsed.feed(page)
    # Each sensor's charts, in order, from its RMSE chart (residual episodes shaded) on; the T²
    # chart shades the inputs episodes.
    groups = []
    for c in parsed.charts:
        if c["title"].startswith("window RMSE"):
            groups.append({})
        groups[-1].setdefault(c["title"].split(" ")[0], c)
    inner = html.W - html.PAD_L - html.PAD_R
    alarms = 0
    for n, sensor in enumerate(fleet.sensors):
        charts = [groups[n]["window"], None, None, groups[n]["T²"]]
        x0 = sensor.baseline[0] + sensor.window_ms / 2
        x1 = parse_time(sensors[n].last_end) - sensor.window_ms / 2
        for kind, chart in (("residual", charts[0]), ("inputs", charts[3])):
            for a, b in _alarm_windows(folder, sensor.name, kind):
                alarms += 1
                x = html.PAD_L + ((a + b) / 2 - x0) / (x1 - x0) * inner
                assert any(lo - 0.1 <= x <= hi + 0.1 for lo, hi in chart["shades"]), (kind, a)
    assert alarms >= 800


@pytest.mark.parametrize("span", ["recent", "all"])
def test_the_live_page_stays_small_and_says_what_it_shows(long_folder, span):
    from corvane_kit.monitor.dashboard import live_page, render

    folder, fleet, _, _ = long_folder
    body = render(fleet, folder, None, span)
    page = live_page(fleet, "v", body, span)
    size = len(page.encode())
    print(f"live page ({span}) of {2 * WINDOWS} windows: {size / 1e6:.2f} MB")
    assert size < 5e6
    assert f"{2 * WINDOWS} windows stored" in body
    assert "corvane-kit monitor export DIR" in page
    assert ("the whole history" in page) and (f"at most {html.MAX_POINTS} points" in page)
    # Every sensor's charts, the no-data windows among them marked.
    assert body.count("no data 20") >= 2


@pytest.mark.parametrize("windows, level", [(300, 0), (5000, 1)])
def test_each_bucket_keeps_its_lowest_highest_and_first_flagged_window(windows, level):
    """The points a long span is drawn from: per bucket (8 windows, or 64) the lowest and the
    highest value and the first window beyond the limit, each at its own window's time."""
    from unittest import mock

    from corvane_kit.monitor import charts, series

    s = parse_fleet(fleet_text()).sensors[0]
    limits = charts.Limits(0.0, 0.1, -0.3, 0.3, 0.4, 0.05, 0.55, 12)
    rmse = np.random.default_rng(11).uniform(0.3, 0.6, windows)  # a sixth beyond 0.55
    rows = [
        {"start": format_time(s.baseline[0] + k * s.step_ms), "status": "ok", "rmse": str(v), "ewma": 0.0}
        for k, v in enumerate(rmse)
    ]
    half = s.window_ms / 2
    mid = [s.baseline[0] + k * s.step_ms + half for k in range(windows)]
    with mock.patch.multiple(series, LEVELS=(8, 64), RAW_LIMIT=40):
        source = series.MemorySeries(s, rows, limits)
        assert series.level_for(source.grid, mid[0], mid[-1]) == level
        drawn = source.chart("rmse", mid[0], mid[-1])
    points = dict(zip(drawn.xs, zip(drawn.ys, drawn.out, strict=True), strict=True))
    width = (8, 64)[level]
    assert drawn.windows == windows and len(points) <= 3 * -(-windows // width)
    for b in range(0, windows, width):
        members = range(b, min(windows, b + width))
        low, high = min(members, key=lambda i: rmse[i]), max(members, key=lambda i: rmse[i])
        assert points[mid[low]][0] == rmse[low] and points[mid[high]][0] == rmse[high]
        flagged = [i for i in members if rmse[i] > 0.55]
        if flagged:
            assert points[mid[flagged[0]]] == (rmse[flagged[0]], True)


# Per case: the windows of buckets (8 windows each) whose RMSE is far beyond its limit, as
# (bucket, first window in it, how many); the buckets whose alarm windows make one shade each.
DENSITY_CASES = [
    ("a short excursion", [(6, 3, 2)], [[6]]),
    ("a bucket of alarm windows", [(6, 0, 7)], [[6]]),
    ("neighbouring buckets", [(6, 5, 2), (7, 2, 4)], [[6, 7]]),
    ("a clean bucket between", [(6, 2, 2), (8, 2, 2)], [[6], [8]]),
]


@pytest.mark.parametrize("high, runs", [c[1:] for c in DENSITY_CASES], ids=[c[0] for c in DENSITY_CASES])
def test_a_full_bucket_draws_as_much_as_one_with_a_short_excursion(tmp_path, high, runs):
    """Charts drawn from buckets: a bucket holding many alarm windows draws the same marks as
    one holding one (its lowest, its highest and its first window beyond the limit, one shade);
    shades of neighbouring buckets are one, and none covers a bucket without alarm windows."""
    from unittest import mock

    from corvane_kit.monitor import series
    from corvane_kit.monitor.report_view import sensor_view

    width, windows = 8, 160  # 20 buckets; the baseline's 6 windows in the first
    defaults = (
        'window = "4h"\nstep = "4h"\nbaseline = ["2026-01-01 00:00:00", "2026-01-02 00:00:00"]\n'
        'interval = 300000\ncondition = "()"\n'
    )
    fleet = parse_fleet(fleet_text(sensor_block("a"), defaults=defaults))
    s = fleet.sensors[0]
    rmse = 0.5 + 0.01 * np.random.default_rng(5).standard_normal(windows)
    for b, first, n in high:
        rmse[b * width + first : b * width + first + n] = 3.0
    start = [s.baseline[0] + k * s.step_ms for k in range(windows)]
    with mock.patch.multiple(series, LEVELS=(width, 64), RAW_LIMIT=40):
        store = WindowStore(tmp_path, say=lambda line: None)
        store.append_many(
            {
                "sensor": s.name,
                "start": format_time(a),
                "end": format_time(a + s.window_ms),
                "route": "cleaning",
                "samples": 48,
                "rmse": float(r),
                "bias": 0.0,
                "t2": 1.0,
                "t2_limit": 10.0,
                "q": 1.0,
                "q_limit": 4.0,
                "status": "ok",
                "error": "",
            }
            for a, r in zip(start, rmse, strict=True)
        )
        [summary] = summarize_fleet(store, fleet, {})
        store.close()
        view = sensor_view(summary)
    alarm = [(a - s.baseline[0]) // s.step_ms for a, _ in _alarm_windows(tmp_path, s.name, "residual")]
    assert sorted({k // width for k in alarm}) == sorted(b for run in runs for b in run)
    half = s.window_ms / 2
    chart = view.charts[0]
    assert chart.title.startswith("window RMSE")
    for b in range(windows // width):
        members = range(b * width, (b + 1) * width)
        drawn = [
            i for i, x in enumerate(chart.xs) if start[members[0]] + half <= x <= start[members[-1]] + half
        ]
        beyond = [k for k in members if rmse[k] > summary.limits.rmse_high]
        # The lowest and the highest window, the first beyond the limit the highest itself.
        assert len(drawn) == 2
        assert [chart.out[i] for i in drawn].count(True) == (1 if beyond else 0)
        if beyond:
            assert start[beyond[0]] + half in [chart.xs[i] for i in drawn]
    shades = sorted((e.x0, e.x1) for e in view.shaded if e.kind == "residual")
    assert len(shades) == len(runs)
    for (x0, x1), run in zip(shades, runs, strict=True):
        inside = [k for k in alarm if k // width in run]
        assert x0 == start[min(inside)] and x1 == start[max(inside)] + s.window_ms
    for b in range(windows // width):
        if all(b not in run for run in runs):
            mids = [start[k] + half for k in range(b * width, (b + 1) * width)]
            assert not any(x0 <= x <= x1 for x in mids for x0, x1 in shades), b
