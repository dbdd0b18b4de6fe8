"""What each poll of a follow run hands to a batch (`follow.PollPlan`), against the rule it stands
for: every window since the origin without a row, once a window has closed since the last poll;
planned from the last poll's end, not the origin; the windows a batch left without a row carried
to the next batch. And the plan's stored statuses looked up a chunk at a time (`plan_statuses`),
as a resumed run's slow path reads them."""

import random

import pytest

from corvane_kit.monitor import engine
from corvane_kit.monitor.assessment import record
from corvane_kit.monitor.fleet import parse_fleet
from corvane_kit.monitor.follow import PollPlan
from corvane_kit.monitor.store import WindowStore
from corvane_kit.platform import format_time
from monitor_helpers import fleet_text, sensor_block

HOUR_MS = 3_600_000
# Two grids: 4-hour windows every 4 hours, 2-hour windows every hour (the longest window sets how
# far before the last poll's end a poll plans).
FLEET = parse_fleet(fleet_text(sensor_block("a"), sensor_block("b", window='"2h"', step='"1h"')))
ORIGIN = FLEET.sensors[0].baseline[1] + 5 * HOUR_MS  # off both grids' baseline end


def window_row(sensor, start_ms, end_ms, failed=False):
    row = {
        "sensor": sensor,
        "start": format_time(start_ms),
        "end": format_time(end_ms),
        "route": "cleaning",
        "samples": 48,
        "status": "failed" if failed else "ok",
        "error": "ValueError: lost" if failed else "",
    }
    if not failed:
        row.update(spe=0.1, rmse=0.25, mae=0.2, bias=0.01, r2=0.9)
    return row


def store_rows(folder, windows, failed=()):
    store = WindowStore(folder, say=lambda line: None)
    for s, a, b in windows:
        store.append(window_row(s.name, a, b, failed=(s.name, a) in failed))
    store.close()


def unstored_by_rule(folder, due_end):
    """Every window planned since the origin that has no row (read through another path of the
    store than the one the polls look keys up by)."""
    store = WindowStore(folder, say=lambda line: None)
    try:
        planned = engine.plan(FLEET, ORIGIN, due_end)
        stored = store.statuses((s.name, format_time(a)) for s, a, _ in planned)
        return {(s.name, a) for s, a, _ in planned if (s.name, format_time(a)) not in stored}
    finally:
        store.close()


def keys(windows):
    return {(s.name, a) for s, a, _ in windows}


@pytest.fixture
def history(tmp_path):
    """A folder followed since ORIGIN up to 30 hours after it, with holes: the baseline's
    windows and most live ones stored, a few failed."""
    rng = random.Random(5)
    planned = engine.plan(FLEET, ORIGIN, ORIGIN + 30 * HOUR_MS)
    kept = [t for t in planned if t[1] < ORIGIN or rng.random() > 0.15]
    failed = {(s.name, a) for s, a, _ in kept if a >= ORIGIN and rng.random() < 0.1}
    store_rows(tmp_path, kept, failed)
    return tmp_path, ORIGIN + 30 * HOUR_MS


@pytest.mark.parametrize("assessed", [True, False], ids=["state-current", "rows-not-assessed"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_each_poll_hands_out_what_the_rule_asks_for(history, assessed, seed, monkeypatch):
    folder, now = history
    if assessed:  # the first poll then reads the kept states, else it looks the plan up
        store = WindowStore(folder, say=lambda line: None)
        for s in FLEET.sensors:
            record(store, s)
        store.close()
    spans = []
    plan = engine.lazy_plan

    def planned(fleet, from_ms, to_ms):
        spans.append((from_ms, to_ms))
        return plan(fleet, from_ms, to_ms)

    monkeypatch.setattr(engine, "lazy_plan", planned)
    rng = random.Random(seed)
    polls = PollPlan(FLEET, ORIGIN)
    longest = max(s.window_ms for s in FLEET.sensors)
    lost_ever = set()
    for _ in range(12):
        before = polls.planned_to
        spans.clear()
        due = polls.due(folder, now)
        closed = before is None or any(b > before for s in FLEET.sensors for _, b in s.windows(ORIGIN, now))
        # Nothing unless a window closed since the last poll; then every window without a row.
        assert keys(due) == (unstored_by_rule(folder, now) if closed else set())
        assert len(keys(due)) == len(due)
        if before is not None:
            # A later poll plans only from just before the last poll's end, never the origin.
            assert all(lo >= max(ORIGIN, before - longest) for lo, _ in spans), (spans, before)
        # The batch stores some of them; those it loses wait for the next one.
        lost = {t for t in due if rng.random() < 0.2}
        lost_ever |= keys(lost)
        store_rows(folder, [t for t in due if t not in lost])
        waiting = {(s.name, a) for s, a, _ in polls.left.values()}
        polls.handed(folder, due)
        # The keys held: the windows still without a row, those of this batch and any before.
        assert {(s.name, a) for s, a, _ in polls.left.values()} == keys(lost) | (waiting - keys(due))
        # Plant time moves on by 0 to 5 hours, off the grids (a poll where nothing closed).
        now += rng.choice([0, 0, 1, 2, 5]) * HOUR_MS + rng.randrange(HOUR_MS)
    assert lost_ever, "the seed lost no window: the carry to the next batch went untested"


def test_polls_from_before_the_first_live_window_closes(tmp_path):
    store_rows(tmp_path, engine.plan(FLEET, ORIGIN, ORIGIN))  # the baseline's windows
    polls = PollPlan(FLEET, ORIGIN)
    # (poll's end after the origin in hours, windows handed out: sensor and start after it)
    for end_h, want in [(-1, set()), (1, set()), (2, {("b", 0)}), (2.5, set()), (4, {("b", 1), ("b", 2)})]:
        due = polls.due(tmp_path, ORIGIN + int(end_h * HOUR_MS))
        assert keys(due) == {(name, ORIGIN + h * HOUR_MS) for name, h in want}, end_h
        store_rows(tmp_path, due)
        polls.handed(tmp_path, due)
    # a's first window after the origin, 12:00 to 16:00 on its 4-hour grid, with b's of the hour.
    assert keys(polls.due(tmp_path, ORIGIN + 7 * HOUR_MS)) == {("a", ORIGIN + 3 * HOUR_MS)} | {
        ("b", ORIGIN + h * HOUR_MS) for h in (3, 4, 5)
    }


def test_a_batch_plans_from_its_earliest_live_window(tmp_path):
    polls = PollPlan(FLEET, ORIGIN)
    a, b = FLEET.sensors
    baseline = (a, a.baseline[0], a.baseline[0] + a.window_ms)
    late = [
        (b, ORIGIN + 7 * HOUR_MS, ORIGIN + 9 * HOUR_MS),
        (a, ORIGIN + 11 * HOUR_MS, ORIGIN + 15 * HOUR_MS),
    ]
    assert polls.batch_from(late) == ORIGIN + 7 * HOUR_MS
    # A baseline window left without a row is run again by any batch (every plan holds it): it
    # does not pull the batch's span back to the baseline, which may lie long before.
    assert polls.batch_from([baseline, *late]) == ORIGIN + 7 * HOUR_MS
    assert polls.batch_from([baseline]) == ORIGIN


@pytest.mark.parametrize("chunk", [1, 3, 7, 4096])
def test_plan_statuses_looks_up_every_planned_window_by_chunk(history, chunk):
    folder, now = history
    store = WindowStore(folder, say=lambda line: None)
    # A row off the grid (written by hand) inside a chunk's range is no window of the plan.
    store.append(window_row("b", ORIGIN + 1_000, ORIGIN + 2 * HOUR_MS))
    try:
        got = [(s.name, a, b, st) for s, a, b, st in engine.plan_statuses(store, FLEET, ORIGIN, now, chunk)]
        truth = store.statuses((s.name, format_time(a)) for s, a, _ in engine.plan(FLEET, ORIGIN, now))
    finally:
        store.close()
    want = [
        (s.name, a, b, truth.get((s.name, format_time(a)))) for s, a, b in engine.plan(FLEET, ORIGIN, now)
    ]
    assert got == want
    statuses = {st for *_, st in got}
    assert {None, "ok", "failed"} <= statuses  # holes, stored and failed windows all met
