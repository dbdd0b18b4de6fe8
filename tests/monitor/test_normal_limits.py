"""Residual limits from pooled normal data: the windows of the normal data a sensor names are
evaluated through the sensor like watched windows, pooled with the baseline's, said on the page,
kept in the output folder for reruns; limits that hold on a normal run whose error wanders."""

import dataclasses
import json
import math

import numpy as np
import pytest

from corvane_kit.monitor import charts, normal_windows
from corvane_kit.monitor.assessment import assess
from corvane_kit.monitor.engine import dask_client, monitor
from corvane_kit.monitor.fleet import parse_fleet
from corvane_kit.monitor.normal_windows import NormalFigures
from corvane_kit.vocabulary import format_time, parse_time
from monitor_helpers import fleet_text, read_rows, sensor_block

NORMAL_PERIOD = '[["2026-01-08 04:00:00", "2026-01-10 04:00:00"]]'  # twelve 4-hour windows


@pytest.fixture(scope="module")
def sensor():
    block = sensor_block("c4") + "[sensor.monitor]\nmin_baseline = 5\n"
    return parse_fleet(fleet_text(block)).sensors[0]


def rows(sensor, bias):
    """Windows from the baseline's start with the given biases (RMSE tracks |bias|)."""
    out = []
    for i, b in enumerate(bias):
        a = sensor.baseline[0] + i * sensor.step_ms
        out.append(
            {
                "sensor": sensor.name,
                "start": format_time(a),
                "end": format_time(a + sensor.window_ms),
                "route": "cleaning",
                "samples": "48",
                "spe": "0.1",
                "rmse": str(0.5 + abs(b)),
                "bias": str(b),
                "mae": "0.5",
                "r2": "0.5",
                "status": "ok",
                "error": "",
                "alarm_kind": "",
                "out_of_range": "",
                "t2": "",
                "t2_limit": "",
                "q": "",
                "q_limit": "",
                "contributors": "",
                "furthest": "",
            }
        )
    return out


def wander(n, rng, amplitude=0.6, hours=40):
    """A normal error that drifts for hours: a slow sine of random phase plus window noise."""
    t = np.arange(n)
    return amplitude * np.sin(2 * np.pi * t / (hours / 4) + rng.uniform(0, 6.3)) + 0.05 * rng.normal(size=n)


def residual_episodes(a):
    return [e for e in a.episodes if e.kind == "residual" and not e.in_baseline]


@pytest.fixture(scope="module")
def pooled():
    """Windows of four earlier normal runs with the same wander: what the normal records give."""
    rng = np.random.default_rng(7)
    b = np.concatenate([wander(40, rng) for _ in range(4)])
    return NormalFigures(("run1", "run2", "run3", "run4"), tuple(b), tuple(0.5 + np.abs(b)))


def test_pooled_limits_combine_the_baseline_and_the_normal_windows(sensor, pooled):
    base = [0.01, -0.02, 0.03, 0.0, -0.01, 0.02]
    lim = charts.baseline_limits(base, [0.5 + abs(v) for v in base], sensor.chart, pooled)
    both = np.concatenate([base, pooled.bias])
    assert (lim.baseline_windows, lim.normal_windows, lim.sources) == (6, 160, pooled.sources)
    assert lim.bias_mean == pytest.approx(both.mean())
    assert lim.bias_sd == pytest.approx(both.std(ddof=1))
    assert lim.rmse_high == pytest.approx((0.5 + np.abs(both)).mean() + 3 * (0.5 + np.abs(both)).std(ddof=1))
    alone = charts.baseline_limits(base, [0.5 + abs(v) for v in base], sensor.chart)
    assert (alone.normal_windows, alone.sources) == (0, ())
    # Too few baseline windows stay "no baseline", however much normal data there is.
    assert charts.baseline_limits(base[:3], base[:3], sensor.chart, pooled) is None


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_limits_hold_on_a_normal_run_whose_error_wanders(sensor, pooled, seed):
    rng = np.random.default_rng(seed)
    # The baseline happens to be a quiet stretch; the rest of the run wanders as normal runs do.
    bias = np.concatenate([0.05 * rng.normal(size=6), wander(30, rng)])
    alone = assess(sensor, rows(sensor, bias))
    with_normal = assess(sensor, rows(sensor, bias), pooled)
    assert residual_episodes(alone)  # the baseline alone does not hold the wander
    assert not residual_episodes(with_normal)
    assert with_normal.limits.normal_windows == 160


def test_a_real_shift_still_alarms_with_pooled_limits(sensor, pooled):
    rng = np.random.default_rng(5)
    bias = np.concatenate([0.05 * rng.normal(size=6), wander(10, rng), 3.0 + wander(10, rng)])
    a = assess(sensor, rows(sensor, bias), pooled)
    eps = residual_episodes(a)
    assert eps and eps[0].first >= 16 and eps[0].first <= 18


def ar1(n, rng, phi):
    """Window biases whose neighbours are correlated (unit marginal sd)."""
    e = rng.normal(size=n) * np.sqrt(1 - phi**2)
    out = np.empty(n)
    out[0] = rng.normal()
    for i in range(1, n):
        out[i] = phi * out[i - 1] + e[i]
    return out


def test_ewma_limits_follow_the_spread_of_the_ewma_over_the_normal_series(sensor):
    rng = np.random.default_rng(3)
    textbook = dataclasses.replace(sensor.chart, series_limits=0)

    def normal_of(phi, runs=6, n=80):
        parts = [ar1(n, rng, phi) for _ in range(runs)]
        b = np.concatenate(parts)
        return NormalFigures(
            tuple(f"run{i}" for i in range(runs)), tuple(b), tuple(1 + np.abs(b)), series=(n,) * runs
        )

    base = list(0.3 * rng.normal(size=6))
    # Independent windows: the spread is the textbook one, which the limits keep.
    lim = charts.baseline_limits(base, [1.0] * 6, sensor.chart, normal_of(0.0))
    book = charts.baseline_limits(base, [1.0] * 6, textbook, normal_of(0.0))
    assert lim.ewma_high - lim.bias_mean == pytest.approx(book.ewma_high - book.bias_mean, rel=0.2)
    # Correlated windows: wider limits, said in the limits, and they hold on a fresh normal run
    # of the same process where the textbook limits alarm.
    wide = normal_of(0.9)
    lim = charts.baseline_limits(base, [1.0] * 6, sensor.chart, wide)
    book = charts.baseline_limits(base, [1.0] * 6, textbook, wide)
    assert lim.ewma_spread is not None and book.ewma_spread is None
    # One run's baseline is too short to measure the EWMA's spread: textbook limits there.
    assert charts.baseline_limits(list(ar1(18, rng, 0.9)), [1.0] * 18, sensor.chart).ewma_spread is None
    assert lim.ewma_high - lim.bias_mean > 1.8 * (book.ewma_high - book.bias_mean)
    fresh = np.concatenate([base, ar1(400, rng, 0.9)])
    episodes = {}
    for name, chart in (("series", sensor.chart), ("textbook", textbook)):
        s = dataclasses.replace(sensor, chart=dataclasses.replace(chart, rmse_k=100.0))
        episodes[name] = len(residual_episodes(assess(s, rows(s, fresh), wide)))
    assert episodes["textbook"] >= 3 * max(episodes["series"], 1)
    # Series are charted one by one: cutting them apart differently changes the spread.
    assert wide.series_of(list(range(480)))[1] == list(range(80, 160))
    with pytest.raises(ValueError, match="add up"):
        NormalFigures(("a",), (0.1, 0.2), (1.0, 1.0), series=(3,))


def test_normal_source_windows_and_keys(sensor):
    period = (parse_time("2026-01-08 04:00:00"), parse_time("2026-01-10 04:00:00"))
    assert len(normal_windows.source_windows(sensor, period)) == 12
    # A period overlapping the baseline keeps only the windows outside it.
    over = (sensor.baseline[0], sensor.baseline[1] + 2 * sensor.step_ms)
    assert len(normal_windows.source_windows(sensor, over)) == 2
    # A shipped record from its settling hour (12 h) to its end (96 h): 21 windows of 4 hours.
    assert len(normal_windows.source_windows(sensor, "tep:normal")) == 21
    key = normal_windows.figures_key(sensor, period, "debutanizer")
    assert key == normal_windows.figures_key(sensor, period, "debutanizer")
    other = parse_fleet(fleet_text(sensor_block("c4", dead=None, limit=None, uplow=None))).sensors[0]
    assert (
        len(
            {
                key,
                normal_windows.figures_key(other, period, "debutanizer"),
                normal_windows.figures_key(sensor, period, "another platform"),
                normal_windows.figures_key(sensor, "tep:normal", "debutanizer"),
            }
        )
        == 4
    )
    # A shipped record does not depend on the watched platform.
    assert normal_windows.figures_key(sensor, "tep:normal", "a") == normal_windows.figures_key(
        sensor, "tep:normal", "b"
    )


def test_a_stopped_first_evaluation_keeps_the_sources_it_finished(sensor, tmp_path, monkeypatch):
    """Sources are evaluated one after the other and each is kept as it finishes: a first start
    stopped (or killed) during the second source does the first one no more."""
    from corvane_kit.monitor import engine

    calls = []

    def run_tasks(client, todo, where, store, progress, stop=None, **kw):
        calls.append(todo[0][1])
        for s, a, _ in todo:
            store.append(
                {"sensor": s.name, "status": "ok", "start": format_time(a), "bias": "0.1", "rmse": "0.5"}
            )

    monkeypatch.setattr(engine, "_run_tasks", run_tasks)
    day = 24 * 3_600_000
    first = (parse_time("2026-01-08 04:00:00"), parse_time("2026-01-08 04:00:00") + day)
    second = (first[1], first[1] + day)
    s = dataclasses.replace(sensor, inputs=dataclasses.replace(sensor.inputs, normal=(first, second)))
    addresses = ("127.0.0.1:1", "127.0.0.1:1", 1.0, 1.0)
    assert engine.evaluate_normal([s], None, addresses, tmp_path, "p", stop=lambda: len(calls) >= 2) == {}
    assert list(normal_windows.read_cache(tmp_path)) == [normal_windows.figures_key(s, first, "p")]
    got = engine.evaluate_normal([s], None, addresses, tmp_path, "p")
    assert calls == [first[0], second[0], second[0]]
    assert got[s.name].series == (6, 6) and got[s.name].sources == tuple(
        normal_windows.source_name(src) for src in (first, second)
    )


def test_the_sensors_of_one_source_go_to_the_cluster_together_and_keep_their_own_figures(
    sensor, tmp_path, monkeypatch
):
    from corvane_kit.monitor import engine

    calls = []

    def run_tasks(client, todo, where, store, progress, stop=None, **kw):
        calls.append(sorted({s.name for s, _, _ in todo}))
        for s, a, _ in todo:
            bias = "0.1" if s.name == "c4" else "0.7"
            store.append(
                {"sensor": s.name, "status": "ok", "start": format_time(a), "bias": bias, "rmse": "0.5"}
            )

    monkeypatch.setattr(engine, "_run_tasks", run_tasks)
    period = (parse_time("2026-01-08 04:00:00"), parse_time("2026-01-09 04:00:00"))
    # Another network on the same inputs: its own figures from the same normal data.
    other = dataclasses.replace(sensor, name="c5", model_text=sensor.model_text + " ")
    both = [
        dataclasses.replace(s, inputs=dataclasses.replace(s.inputs, normal=(period,)))
        for s in (sensor, other)
    ]
    addresses = ("127.0.0.1:1", "127.0.0.1:1", 1.0, 1.0)
    got = engine.evaluate_normal(both, None, addresses, tmp_path, "p")
    assert calls == [["c4", "c5"]]
    assert {n: set(f.bias) for n, f in got.items()} == {"c4": {0.1}, "c5": {0.7}}
    assert got["c4"].series == got["c5"].series == (6,)


@pytest.mark.parametrize("text", ["", "{", "[1, 2]", '{"k": {"bias": [1]}}', "\xff"])
def test_a_damaged_cache_is_redone_not_trusted(tmp_path, text):
    (tmp_path / normal_windows.CACHE_FILE).write_text(text, errors="surrogateescape")
    assert normal_windows.read_cache(tmp_path) == {}


@pytest.fixture(scope="module")
def client():
    with dask_client(workers=2) as c:
        yield c


def test_a_run_evaluates_the_normal_windows_once_with_the_same_figures(client, tmp_path):
    fleet = parse_fleet(fleet_text(sensor_block("c4", normal=NORMAL_PERIOD)))
    t0, t1 = parse_time("2026-01-06 04:00:00"), parse_time("2026-01-07 04:00:00")
    out = tmp_path / "run"
    first = monitor(fleet, t0, t1, out, client=client)
    got = first.normal["c4"]
    assert got.sources == ("2026-01-08 04:00:00 to 2026-01-10 04:00:00",)
    assert len(got.bias) + got.no_data == 12 and len(got.bias) >= 8
    assert first.normal_seconds > 0 and (out / normal_windows.CACHE_FILE).is_file()
    lim = first.sensors[0].limits
    assert (lim.baseline_windows, lim.normal_windows) == (6, len(got.bias))
    page = (out / "report.html").read_text()
    assert (
        f"6 baseline windows pooled with {len(got.bias)} windows of normal data "
        "(2026-01-08 04:00:00 to 2026-01-10 04:00:00)"
    ) in page
    # The normal windows' figures are those the same windows get when they are watched.
    plain = parse_fleet(fleet_text(sensor_block("c4")))
    watched = tmp_path / "watched"
    monitor(
        plain,
        parse_time("2026-01-08 04:00:00"),
        parse_time("2026-01-10 04:00:00"),
        watched,
        client=client,
        report=False,
    )
    direct = sorted(
        (r["start"], float(r["bias"]))
        for r in read_rows(watched)
        if r["start"] >= "2026-01-08 04:00:00" and r["status"] != "no-data"
    )
    # In time order: the EWMA limits are run over them as a series.
    assert got.bias == pytest.approx([b for _, b in direct]) and got.series == (len(direct),)
    # A rerun into the folder takes them from the cache: nothing evaluated, the same limits.
    cached = json.loads((out / normal_windows.CACHE_FILE).read_text())
    again = monitor(fleet, t0, t1, out, client=client, report=False)
    assert (again.run, again.normal_seconds) == (0, 0.0)
    assert again.sensors[0].limits == lim
    assert json.loads((out / normal_windows.CACHE_FILE).read_text()) == cached
    assert not math.isnan(lim.rmse_high)
