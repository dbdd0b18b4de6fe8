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
