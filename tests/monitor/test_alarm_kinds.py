"""A kind of alarm added as one module and its entry in `alarms.KINDS` (tests/support's
alarm_drift): judged beside the built-in kinds, in a full and an incremental assessment alike,
stored (a store made before it takes it on, and gives it up, with every row kept), and shown by
the report, the metrics and the alerts without another edit."""

from __future__ import annotations

import csv
import dataclasses
import itertools
import re
import sqlite3

import numpy as np
import pytest

from corvane_kit.monitor import alarms, html
from corvane_kit.monitor.alerts import alert_events
from corvane_kit.monitor.assessment import advance, assess, empty_state, episodes_of, status_of
from corvane_kit.monitor.engine import RunSummary
from corvane_kit.monitor.fleet import load_fleet
from corvane_kit.monitor.live_example import write_live_fleet
from corvane_kit.monitor.metrics import FolderMetrics, exposition
from corvane_kit.monitor.store import DB_FILE, WindowStore
from corvane_kit.monitor.summaries import summarize_fleet
from corvane_kit.platform import format_time, parse_time

LIVE = 12
FIRST_BAD = 6  # live windows from here on have a bias far from the baseline's


@pytest.fixture
def drift(monkeypatch):
    monkeypatch.setitem(alarms.KINDS, "drift", "alarm_drift")


def _row(sensor, start, step_ms, bias, rng):
    return {
        "sensor": sensor,
        "start": format_time(start),
        "end": format_time(start + step_ms),
        "route": "cleaning",
        "samples": "24",
        "spe": "0.05",
        "rmse": str(0.5 + 0.05 * rng.standard_normal()),
        "mae": "0.4",
        "bias": str(bias),
        "r2": "0.5",
        "status": "ok",
        "error": "",
        "alarm_kind": "",
        "out_of_range": "0",
        "t2": "3",
        "t2_limit": "10",
        "q": "1",
        "q_limit": "4",
        "contributors": "TEP.A_FEED;TEP.PURGE_FLOW",
        "furthest": "",
        "beyond_normal": "",
        "inputs_alarm_at": "",
    }


@pytest.fixture
def plant(tmp_path):
    """One sensor: its baseline's windows end to end, then LIVE windows whose bias jumps far
    from the baseline's from FIRST_BAD on (while the RMSE stays normal)."""
    fleet = load_fleet(write_live_fleet(tmp_path / "fleet", "127.0.0.1", "127.0.0.1:1", step="2h"))
    s = fleet.sensors[0]
    fleet = dataclasses.replace(fleet, sensors=type(fleet.sensors)([s]))
    rng = np.random.default_rng(7)
    starts = [a for a, _ in s.windows(*s.baseline)]
    live = list(range(s.baseline[1], s.baseline[1] + LIVE * s.step_ms, s.step_ms))
    rows = [
        _row(s.name, a, s.step_ms, (2.0 if k >= FIRST_BAD else 0.0) + 0.05 * rng.standard_normal(), rng)
        for a, k in [(a, -1) for a in starts] + [(a, k) for k, a in enumerate(live)]
    ]
    return fleet, rows, len(starts)


def _kinds(rows):
    return [r["alarm_kind"] for r in rows]


def test_a_registered_kind_is_judged_beside_the_others_alike_in_full_and_in_batches(drift, plant):
    fleet, rows, n_base = plant
    s = fleet.sensors[0]
    full = assess(s, [dict(r) for r in rows])
    live = full.rows[n_base:]
    # Two windows running out: the second bad window is the first in drift alarm.
    assert ["drift" in k.split("+") for k in _kinds(live)] == [False] * (FIRST_BAD + 1) + [True] * (
        LIVE - FIRST_BAD - 1
    )
    assert all(k.index("drift") == len(k) - len("drift") for k in _kinds(live) if k)  # joined last
    (ep,) = [e for e in full.episodes if e.kind == "drift"]
    assert (ep.first, ep.start, ep.until) == (n_base + FIRST_BAD + 1, live[FIRST_BAD + 1]["start"], None)
    assert ep.moved and not ep.contributors  # named as its module says
    assert full.status.status == "alarm" and "drift" in full.status.kind.split("+")

    cuts = [n_base + 3, n_base + FIRST_BAD + 1, len(rows)]  # batches around the alarm's start
    state = advance(s, empty_state(s), [dict(r) for r in rows[: cuts[0]]])
    seen = []
    for a, b in itertools.pairwise(cuts):
        batch = [dict(r) for r in rows[a:b]]
        state = advance(s, state, batch)
        seen += batch
    assert _kinds(seen) == _kinds(full.rows[cuts[0] :])
    assert episodes_of(s, state) == full.episodes
    assert status_of(state) == full.status


def _summaries(fleet, out):
    store = WindowStore(out)
    try:
        return summarize_fleet(store, fleet, {})
    finally:
        store.close()


def _stored(out):
    db = sqlite3.connect(out / DB_FILE)
    try:
        kinds = [k for (k,) in db.execute("SELECT alarm_kind FROM windows ORDER BY start")]
        episodes = sorted(k for (k,) in db.execute("SELECT DISTINCT kind FROM episodes"))
        return kinds, episodes
    finally:
        db.close()


def test_a_store_takes_a_kind_on_and_gives_it_up_with_every_row_kept(tmp_path, plant, monkeypatch, capsys):
    fleet, rows, _ = plant
    s, rng = fleet.sensors[0], np.random.default_rng(1)
    end = parse_time(rows[-1]["end"])
    rows = rows + [_row(s.name, end + k * s.step_ms, s.step_ms, 0.0, rng) for k in range(2)]  # it ends
    out = tmp_path / "out"
    store = WindowStore(out)
    store.append_many(rows)
    store.close()
    _summaries(fleet, out)
    before, episodes = _stored(out)
    assert len(before) == len(rows) and not any("drift" in k for k in before)
    assert "drift" not in episodes

    monkeypatch.setitem(alarms.KINDS, "drift", "alarm_drift")
    (a,) = _summaries(fleet, out)
    assert (
        "statuses of windows already listed changed (the kinds of alarm changed)" in capsys.readouterr().err
    )
    taken, episodes = _stored(out)
    assert len(taken) == len(rows) and "drift" in episodes
    assert sum("drift" in k.split("+") for k in taken) == LIVE - FIRST_BAD - 1 == a.alarm_windows["drift"]
    assert a.source.episode_counts()["drift"] == 1
    with open(out / "windows.csv", newline="") as fh:
        listed = list(csv.DictReader(fh))
    assert [r["alarm_kind"] for r in listed] == taken  # the file says what the store says

    monkeypatch.delitem(alarms.KINDS, "drift")
    _summaries(fleet, out)
    again, episodes = _stored(out)
    assert again == before and "drift" not in episodes


def test_the_pages_metrics_and_alerts_show_a_registered_kind(drift, tmp_path, plant):
    fleet, rows, n_base = plant
    out = tmp_path / "out"
    store = WindowStore(out)
    store.append_many(rows)
    store.close()
    sensors = _summaries(fleet, out)
    ends = [parse_time(r["end"]) for r in rows]
    summary = RunSummary(len(rows), 0, len(rows), 0, 1.0, 1, sensors)
    page = html.write_report(out / "report.html", fleet, summary, (min(ends), max(ends))).read_text()
    assert "drift alarm" in page and "in 2 windows running" in page  # legend, meanings
    assert "<th>drift episodes / windows</th>" in page
    first_drift = rows[n_base + FIRST_BAD + 1]["start"][:16]
    assert re.search(rf"drift alarm {first_drift}", page), "its episode is shaded on the bias chart"

    scraped = exposition(FolderMetrics(fleet, out, clock=lambda: None)).decode()
    assert re.search(r'corvane_sensor_alarm\{[^}]*kind="drift"[^}]*\} 1\.0', scraped), scraped

    ids = [a["id"] for a in alert_events(sensors[0])]
    assert f"{fleet.sensors[0].name}/drift/{rows[n_base + FIRST_BAD + 1]['start']}/start" in ids
