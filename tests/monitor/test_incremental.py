"""A sensor assessed from its kept chart state and the new windows only gives what assessing all
its windows gives: every row's status and alarm kind, the episodes (their contributors too) and
the status now (with when the inputs left normal operation, where the samples alarmed), over
random histories cut at random places; a window that comes before the state's last one (out of
order, or a window run again) sends the sensor back to a full assessment."""

import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from corvane_kit.monitor.assessment import (
    advance,
    assess,
    assess_new,
    episodes_of,
    needs_full,
    state_of,
    status_of,
)
from corvane_kit.monitor.fleet import parse_fleet
from corvane_kit.monitor.store import WindowStore
from corvane_kit.platform import format_time, parse_time
from monitor_helpers import fleet_text

SENSOR = parse_fleet(fleet_text()).sensors[0]
BASE_END = SENSOR.baseline[1]
SPANS = SENSOR.windows(SENSOR.baseline[0], BASE_END + 60 * 4 * 3_600_000)
TAGS = ["F1", "F2", "T3", "P4"]


@st.composite
def histories(draw):
    """A sensor's windows in time order: the baseline (now and then a failed window in it, so
    no limits) then drifting, failing and silent windows, with input figures now and then."""
    n = draw(st.integers(len([s for s in SPANS if s[1] <= BASE_END]), len(SPANS)))
    drift = draw(st.floats(0.0, 0.5))
    rows = []
    for i, (a, b) in enumerate(SPANS[:n]):
        kind = draw(st.sampled_from(["ok"] * 8 + ["failed", "no-data"]))
        row = {
            "sensor": SENSOR.name,
            "start": format_time(a),
            "end": format_time(b),
            "route": "",
            "samples": "",
            "status": kind,
            "error": "",
            "alarm_kind": "",
            "contributors": "",
            "furthest": "",
            "beyond_normal": "",
            "inputs_alarm_at": "",
            **{
                k: ""
                for k in (
                    "spe",
                    "rmse",
                    "mae",
                    "bias",
                    "r2",
                    "out_of_range",
                    "t2",
                    "t2_limit",
                    "q",
                    "q_limit",
                )
            },
        }
        if kind == "ok":
            past = max(0, i - 6)
            bias = draw(st.floats(-1, 1)) * 0.1 + drift * past / 10
            rmse = abs(draw(st.floats(0.05, 0.3))) * (4 if draw(st.integers(0, 9)) == 0 else 1)
            row.update(bias=format(bias, ".8g"), rmse=format(rmse, ".8g"), samples="48")
            if draw(st.booleans()):
                row.update(
                    t2=format(draw(st.floats(0, 20)), ".8g"),
                    t2_limit="9",
                    q=format(draw(st.floats(0, 4)), ".8g"),
                    q_limit="2",
                )
                # Now and then the samples alarm, whatever the window figures say.
                if draw(st.integers(0, 5)) == 0:
                    row["inputs_alarm_at"] = format_time(
                        a + draw(st.integers(0, (b - a) // 60_000 - 1)) * 60_000
                    )
            # Contributors also on a window without input figures: inside an inputs episode
            # they count all the same.
            tags = draw(st.lists(st.sampled_from(TAGS), max_size=3, unique=True))
            row["contributors"] = ";".join(tags)
            if draw(st.integers(0, 4)) == 0:
                row["beyond_normal"] = f"{draw(st.sampled_from(TAGS))} {draw(st.floats(0, 1)):.3f}"
        rows.append(row)
    return rows


def full(rows):
    a = assess(SENSOR, [dict(r) for r in rows])
    return ([(r["start"], r["status"], r["alarm_kind"]) for r in a.rows], a.episodes, a.status)


def assert_same_figures(got_rows, got_episodes, got_status, rows):
    want_rows, want_episodes, want_status = full(rows)
    assert got_rows == want_rows
    assert got_episodes == want_episodes
    assert got_status == want_status


def over_folders(examples: int):
    """Hypothesis settings of the tests that write a folder per example (a tmp_path_factory
    fixture, slow examples)."""
    return settings(
        max_examples=examples,
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
    )


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(histories(), st.data())
def test_taken_on_in_batches_is_the_full_assessment(rows, data):
    first_live = next((i for i, r in enumerate(rows) if parse_time(r["start"]) >= BASE_END), len(rows))
    cuts = sorted(data.draw(st.lists(st.integers(first_live, len(rows)), max_size=4)))
    a = assess(SENSOR, [dict(r) for r in rows[:first_live]])
    state = state_of(a)
    seen = [(r["start"], r["status"], r["alarm_kind"]) for r in a.rows]
    for lo, hi in zip([first_live, *cuts], [*cuts, len(rows)], strict=True):
        batch = [dict(r) for r in rows[lo:hi]]
        assert not needs_full(SENSOR, state, batch[0]["start"] if batch else None)
        state = advance(SENSOR, state, batch)
        seen += [(r["start"], r["status"], r["alarm_kind"]) for r in batch]
    assert_same_figures(seen, episodes_of(SENSOR, state), status_of(state), rows)
    assert state["n"] == len(rows)


def test_a_state_cannot_be_taken_on_before_its_last_window_nor_in_the_baseline():
    state = state_of(assess(SENSOR, []))
    state = {**state, "n": 3, "last_start": "2026-01-07 00:00:00"}
    assert needs_full(SENSOR, state, "2026-01-07 00:00:00")  # the same window again
    assert needs_full(SENSOR, state, "2026-01-06 20:00:00")  # an earlier one
    assert not needs_full(SENSOR, state, "2026-01-07 04:00:00")
    assert needs_full(SENSOR, {**state, "last_start": None}, format_time(BASE_END - 14_400_000))
    assert needs_full(SENSOR, {**state, "fingerprint": "other"}, None)  # other settings
    assert needs_full(SENSOR, None, None)


@over_folders(40)
@given(histories(), st.data())
def test_through_the_store_with_late_and_retried_windows(tmp_path_factory, rows, data):
    """Rows stored in batches in any order, some failed first and run again: the statuses the
    store keeps and the kept state are the full assessment's."""
    folder = tmp_path_factory.mktemp("store")
    store = WindowStore(folder, say=lambda line: None)
    order = data.draw(st.permutations(range(len(rows))))
    retried = set(data.draw(st.lists(st.sampled_from(range(len(rows))), max_size=3)))
    cuts = sorted(set(data.draw(st.lists(st.integers(1, len(rows) - 1), max_size=4))))
    for lo, hi in zip([0, *cuts], [*cuts, len(rows)], strict=True):
        for i in order[lo:hi]:
            if i in retried:
                store.append({**rows[i], "status": "failed", "error": "x", "rmse": "", "bias": ""})
                store.set_assessed(assess_new(store, SENSOR)[0])
            store.append(rows[i])
        changed, state = assess_new(store, SENSOR)
        store.set_assessed(changed)
    got = [(r["start"], r["status"], r["alarm_kind"]) for r in store.rows(SENSOR.name)]
    assert_same_figures(got, episodes_of(SENSOR, state, store.episodes(SENSOR.name)), status_of(state), rows)
    assert store.chart_state(SENSOR.name) == state and state["episodes"] == []
    store.close()


def test_the_kept_state_is_plain_json_with_finite_numbers():
    import json

    rows = [
        {
            "sensor": SENSOR.name,
            "start": format_time(a),
            "end": format_time(b),
            "status": "ok",
            "bias": "0.01",
            "rmse": "0.2",
            "alarm_kind": "",
            "contributors": "",
            "furthest": "",
        }
        for a, b in SPANS[:12]
    ]
    state = state_of(assess(SENSOR, rows))
    text = json.dumps(state, allow_nan=False)
    assert json.loads(text) == state and state["kinds"]["residual"]["limits"] is not None
    assert all(
        math.isfinite(v) for v in state["kinds"]["residual"]["limits"].values() if isinstance(v, float)
    )


def full_standing(rows):
    """What the page and /metrics showed by assessing every row: status, windows by status,
    limits, the last window with figures, its EWMA, the last end."""
    a = assess(SENSOR, [dict(r) for r in rows])
    st = a.status
    counts = {}
    for r in a.rows:
        counts[r["status"]] = counts.get(r["status"], 0) + 1
    last = None if st.last is None else a.rows[st.last]
    ewma = None if st.last is None or a.states[st.last] is None else a.states[st.last].ewma
    return (
        st,
        counts,
        a.limits,
        None if last is None else last["start"],
        ewma,
        max((r["end"] for r in rows), default=None),
    )


@over_folders(40)
@given(histories(), st.data())
def test_a_readers_standing_is_the_full_assessment(tmp_path_factory, rows, data):
    """Read beside the writer: rows assessed into the kept state, then rows stored but not
    assessed yet (after the state's last window, or a window before it run again)."""
    from corvane_kit.monitor.store import StoreReader
    from corvane_kit.monitor.summaries import standing

    folder = tmp_path_factory.mktemp("store")
    store = WindowStore(folder, say=lambda line: None)
    cut = data.draw(st.integers(0, len(rows)))
    rerun = data.draw(st.integers(0, cut - 1)) if cut and data.draw(st.booleans()) else None
    first = [
        {**r, "status": "failed", "error": "x", "rmse": "", "bias": ""} if i == rerun else r
        for i, r in enumerate(rows[:cut])
    ]
    store.append_many(first)
    store.set_assessed(assess_new(store, SENSOR)[0])
    store.append_many(rows[cut:])
    if rerun is not None:  # a failed window run again, before the state's end
        store.append(rows[rerun])
    stored = rows
    with StoreReader(folder) as reader, reader.snapshot():
        got = standing(reader, SENSOR)
    want_status, counts, limits, last, ewma, last_end = full_standing(stored)
    assert (got.status, got.counts, got.limits) == (want_status, counts, limits)
    assert (None if got.last is None else got.last["start"], got.last_ewma, got.last_end) == (
        last,
        ewma,
        last_end,
    )
    store.close()


@over_folders(30)
@given(histories(), st.data())
def test_a_runs_end_over_batches_is_the_full_assessment(tmp_path_factory, rows, data):
    """A run's end (`assess_fleet`) after each batch of windows, some late or run again: the
    statuses stored and listed in windows.csv, the kept state and episodes, the sensor's
    status and the alerts are those of charting every stored row at every end."""
    import csv

    from corvane_kit.monitor.alerts import alert_events
    from corvane_kit.monitor.assessment import assess_fleet

    fleet = parse_fleet(fleet_text())
    folder = tmp_path_factory.mktemp("store")
    store = WindowStore(folder, say=lambda line: None)
    order = data.draw(st.permutations(range(len(rows))))
    retried = set(data.draw(st.lists(st.sampled_from(range(len(rows))), max_size=2)))
    cuts = sorted(set(data.draw(st.lists(st.integers(1, len(rows) - 1), max_size=3))))
    stored: dict[str, dict] = {}
    for lo, hi in zip([0, *cuts], [*cuts, len(rows)], strict=True):
        for i in order[lo:hi]:
            row = rows[i]
            if i in retried:
                row = {**row, "status": "failed", "error": "x", "rmse": "", "bias": ""}
                retried.discard(i)
                order.append(i)  # run again in the last batch
            store.append(row)
            stored[row["start"]] = row
        if hi == len(rows):
            for i in order[len(rows) :]:
                store.append(rows[i])
                stored[rows[i]["start"]] = rows[i]
        found = {a.sensor.name: a for a in assess_fleet(store, fleet, {})}
        want = assess(SENSOR, [dict(r) for r in stored.values()])
        got = found[SENSOR.name]
        assert [(r["start"], r["status"], r["alarm_kind"]) for r in store.rows(SENSOR.name)] == [
            (r["start"], r["status"], r["alarm_kind"]) for r in want.rows
        ]
        state = store.chart_state(SENSOR.name)
        assert episodes_of(SENSOR, state, store.episodes(SENSOR.name)) == want.episodes
        assert status_of(state) == got.status == want.status
        assert alert_events(got) == alert_events(want)
    with open(folder / "windows.csv", newline="") as fh:
        listed = {(r["sensor"], r["start"]): (r["status"], r["alarm_kind"]) for r in csv.DictReader(fh)}
    assert {k: v for k, v in listed.items() if k[0] == SENSOR.name} == {
        (SENSOR.name, r["start"]): (r["status"], r["alarm_kind"]) for r in want.rows
    }
    store.close()


# -- what the run's end, the status table, the report and the alerts make of the kept state -----


def _small_buckets():
    """Chart buckets of 2 and 8 windows, a span of more than 4 windows drawn from them: the
    short histories here go through every level of the chart series."""
    from unittest import mock

    from corvane_kit.monitor import series

    return mock.patch.multiple(series, LEVELS=(2, 8), RAW_LIMIT=4)


def _figures(summary):
    """What the status table, the JSON summary and the report's tables read of a summary."""
    return (
        summary.status,
        summary.since,
        summary.first_alarm,
        summary.counts,
        summary.alarm_windows,
        summary.limits,
        summary.windows,
        summary.in_baseline,
        summary.input_limits,
        None if summary.last is None else summary.last["start"],
        summary.last_ewma,
        summary.last_end,
        summary.inputs_left,
    )


@over_folders(30)
@given(histories(), st.data())
def test_the_summaries_and_pages_of_a_runs_end_are_the_full_assessments(tmp_path_factory, rows, data):
    """After each batch (in time order, now and then a late window or one run again): each
    sensor's figures, its status-table line and JSON entry, and the report's view of it (tables,
    episodes, every chart's points) are those made from a full assessment of the stored rows."""
    from corvane_kit.monitor.cli import run_summary, status_table
    from corvane_kit.monitor.engine import RunSummary
    from corvane_kit.monitor.report_view import sensor_view
    from corvane_kit.monitor.summaries import summarize_fleet, summary_of

    fleet = parse_fleet(fleet_text())
    folder = tmp_path_factory.mktemp("store")
    store = WindowStore(folder, say=lambda line: None)
    cuts = sorted(set(data.draw(st.lists(st.integers(1, len(rows) - 1), max_size=3))))
    late = data.draw(st.sets(st.sampled_from(range(len(rows))), max_size=2))
    stored: dict[str, dict] = {}
    with _small_buckets():
        for lo, hi in zip([0, *cuts], [*cuts, len(rows)], strict=True):
            batch = [i for i in range(lo, hi) if i not in late]
            if hi == len(rows):
                batch += sorted(late)  # the late ones come last
            for i in batch:
                store.append(rows[i])
                stored[rows[i]["start"]] = rows[i]
            got = summarize_fleet(store, fleet, {})
            want = summary_of(assess(SENSOR, [dict(r) for r in stored.values()]))
            assert _figures(got[0]) == _figures(want)
            for recent in (False, True):
                assert repr(sensor_view(got[0], recent)) == repr(sensor_view(want, recent))
            mine, theirs = (RunSummary(1, 0, 1, 0, 1.0, 1, [x]) for x in (got[0], want))
            assert status_table(mine.sensors) == status_table(theirs.sensors)
            assert run_summary(mine, folder, 0) == run_summary(theirs, folder, 0)
    store.close()


@over_folders(30)
@given(histories(), st.data())
def test_alerts_raised_from_the_summaries_are_those_of_full_assessments(tmp_path_factory, rows, data):
    """A follow run's batches: the ledger written from the sensors' summaries (which read only
    the episodes that can still raise an alert) is the one written from full assessments."""
    from corvane_kit.monitor.alerts import AlertLog
    from corvane_kit.monitor.summaries import summarize_fleet

    fleet = parse_fleet(fleet_text())
    folder = tmp_path_factory.mktemp("alerts")
    store = WindowStore(folder / "store", say=lambda line: None)
    flat, full_log = AlertLog(folder / "flat"), AlertLog(folder / "full")
    origin = data.draw(st.sampled_from([None, BASE_END]))
    cuts = sorted(set(data.draw(st.lists(st.integers(1, len(rows) - 1), max_size=4))))
    for lo, hi in zip([0, *cuts], [*cuts, len(rows)], strict=True):
        store.append_many(rows[lo:hi])
        got = flat.update(summarize_fleet(store, fleet, {}), origin)
        want = full_log.update([assess(SENSOR, [dict(r) for r in rows[:hi]])], origin)
        assert got == want
    assert flat.alerts == full_log.alerts
    store.close()


@pytest.mark.parametrize(
    "missing, expected",
    [
        ((), None),
        ((3,), 3),
        ((3, 4, 7), 3),
        ((0,), 0),  # the first live window
        ((9,), None),  # after the last stored one: not a gap yet
    ],
)
def test_a_follow_runs_gaps_from_the_summaries_are_those_of_the_rows(tmp_path, missing, expected):
    from corvane_kit.monitor.follow import first_gaps
    from corvane_kit.monitor.summaries import summarize_fleet

    fleet = parse_fleet(fleet_text())
    live = [a for a, _ in SPANS if a >= BASE_END][:10]
    kept = [a for a, _ in SPANS if a < BASE_END] + [a for k, a in enumerate(live) if k not in missing]
    rows = [r for r in _plain_rows() if parse_time(r["start"]) in kept]
    store = WindowStore(tmp_path, say=lambda line: None)
    store.append_many(rows)
    summary = summarize_fleet(store, fleet, {})
    want = {} if expected is None else {SENSOR.name: live[expected]}
    assert first_gaps(summary, BASE_END) == first_gaps([assess(SENSOR, rows)], BASE_END) == want
    store.close()


def _plain_rows():
    rows = []
    for a, b in SPANS:
        rows.append(
            {
                "sensor": SENSOR.name,
                "start": format_time(a),
                "end": format_time(b),
                "status": "ok",
                "bias": f"{0.01 * (a // 14_400_000 % 7 - 3):.3f}",
                "rmse": f"{0.1 + 0.01 * (a // 14_400_000 % 5):.3f}",
                "samples": "48",
            }
        )
    return rows


def test_a_folder_of_an_earlier_version_gets_the_new_columns_and_is_assessed_again_once(tmp_path):
    """A store made before rows kept their EWMA and episodes the window that ended them: opened,
    it gets both, every sensor is assessed again (once), and its summary is the full one."""
    import sqlite3

    from corvane_kit.monitor.summaries import summarize_fleet, summary_of

    fleet = parse_fleet(fleet_text())
    rows = _plain_rows()
    rows[-9]["rmse"] = rows[-8]["rmse"] = "5"  # an episode, over before the end
    store = WindowStore(tmp_path, say=lambda line: None)
    store.append_many(rows)
    summarize_fleet(store, fleet, {})
    store.close()
    db = sqlite3.connect(tmp_path / "windows.sqlite")
    db.execute("ALTER TABLE windows DROP COLUMN ewma")
    db.execute("DROP TABLE episodes")
    db.execute(
        "CREATE TABLE episodes (sensor TEXT NOT NULL, kind TEXT NOT NULL, first INTEGER NOT NULL, "
        "last INTEGER NOT NULL, episode TEXT NOT NULL, PRIMARY KEY (sensor, first, kind)) WITHOUT ROWID"
    )
    db.commit()
    db.close()
    store = WindowStore(tmp_path, say=lambda line: None)
    assert store.unassessed(SENSOR.name) == (rows[0]["start"], len(rows))
    assert store.chart_state(SENSOR.name) is None
    got = summarize_fleet(store, fleet, {})[0]
    want = summary_of(assess(SENSOR, [dict(r) for r in rows]))
    assert _figures(got) == _figures(want)
    episodes = got.source.latest_episodes(5)[0]
    assert episodes == want.source.episodes() and len(episodes) == 1 and episodes[0].until is not None
    assert store.unassessed(SENSOR.name) == (None, 0)
    store.close()


@over_folders(40)
@given(st.data())
def test_a_resumed_run_tells_what_is_left_from_the_kept_states(tmp_path_factory, data):
    """The planned windows without a row, and how many of the planned rows failed, told from
    the kept states and the index of the windows without figures: what the plan and the rows
    say; nothing told where a state is not current."""
    from corvane_kit.monitor.engine import _failed_in_plan, lazy_plan, missing_runs
    from corvane_kit.monitor.summaries import summarize_fleet

    fleet = parse_fleet(fleet_text())
    rows = _plain_rows()
    missing = data.draw(st.sets(st.sampled_from(range(len(rows))), max_size=4))
    failed = data.draw(st.sets(st.sampled_from(range(len(rows))), max_size=3))
    kept = [
        {**r, "status": "failed", "error": "x", "rmse": "", "bias": ""} if i in failed else r
        for i, r in enumerate(rows)
        if i not in missing
    ]
    store = WindowStore(tmp_path_factory.mktemp("resume"), say=lambda line: None)
    store.append_many(kept)
    summarize_fleet(store, fleet, {})
    stale = data.draw(st.sampled_from(["", "late", "lost"]))
    if stale == "late" and missing:  # stored, not assessed yet
        store.append(rows[min(missing)])
    elif stale == "lost" and len(kept) > 1:  # a row deleted behind the state's back
        store.db.execute("DELETE FROM windows WHERE start = ?", (kept[1]["start"],))
    else:
        stale = ""
    spans = [a for a, _ in SPANS]
    lo = data.draw(st.sampled_from(spans))
    hi = data.draw(st.sampled_from([a for a in spans if a >= lo])) + SENSOR.window_ms
    statuses = {r["start"]: r["status"] for r in store.rows(SENSOR.name)}
    plan = [format_time(a) for _, a, _ in lazy_plan(fleet, lo, hi)]
    got = missing_runs(store, fleet, lo, hi)
    if stale:
        assert got is None
    else:
        step, anchor = SENSOR.step_ms, SENSOR.baseline[0]
        told = [format_time(anchor + k * step) for run in got[SENSOR.name] for k in run]
        assert told == [start for start in plan if start not in statuses]
    assert _failed_in_plan(store, fleet, lo, hi) == sum(statuses.get(start) == "failed" for start in plan)
    store.close()
