"""One sensor's assessment: each kind of alarm's judgement of its window series (see `alarms`), the
statuses and alarm kinds of its windows, its alarm episodes and its status now. Pure statistics
over rows (no cluster)."""

from __future__ import annotations

import hashlib
import json
import math
from dataclasses import dataclass, field
from typing import Any

from corvane_kit.monitor import alarm_inputs, alarm_residual, alarms, charts
from corvane_kit.monitor.alarm_inputs import range_test_input
from corvane_kit.monitor.fleet import Sensor
from corvane_kit.vocabulary import parse_time


@dataclass(frozen=True)
class Episode:
    """A run of windows in alarm of one kind: indices into the assessment's rows, the span from
    the start of the first window to the end of the last, and the inputs it names (see
    `alarms`: those behind it, `contributors`, or those that moved most while it lasted,
    `moved`)."""

    kind: str  # a name in alarms.KINDS
    first: int
    last: int
    start: str
    end: str
    contributors: tuple[str, ...] = ()
    in_baseline: bool = False
    until: str | None = None  # start of the window that ended it (None: it lasts)
    moved: tuple[str, ...] = ()


@dataclass
class Assessment:
    """One sensor's window series with each kind's judgements of its windows (`judged`, by
    kind), each kind's state after them (`kept`), its alarm episodes and its status."""

    sensor: Sensor
    rows: list[dict]
    judged: dict[str, list]
    kept: dict[str, dict]
    status: charts.SensorStatus
    episodes: list[Episode] = field(default_factory=list)

    @property
    def limits(self) -> charts.Limits | None:
        """The residual charts' limits (what the pages draw)."""
        return alarm_residual.limits_of(self.kept.get("residual"))

    @property
    def states(self) -> list:
        return self.judged["residual"]

    @property
    def input_states(self) -> list:
        return self.judged["inputs"]

    def count(self, status: str) -> int:
        return sum(r["status"] == status for r in self.rows)

    def alarm_windows(self, kind: str) -> int:
        return sum(kind in r["alarm_kind"].split("+") for r in self.rows)


def _has_figures(row: dict) -> bool:
    return row["status"] not in ("failed", "no-data")


def _flag(st) -> bool | None:
    return None if st is None else bool(st.alarm)


def _episode_contributors(rows: list[dict], range_out: float = 0.0) -> tuple[str, ...]:
    """Inputs that lay beyond `range_out` training ranges first (where the network extrapolates;
    most windows first), then the tags most often among the windows' contributors, weighted by
    rank (first counts most)."""
    tally = _new_tally()
    for r in rows:
        _count(tally, r, range_out)
    return _named(tally)


def _new_tally() -> dict:
    return {"outside": {}, "score": {}}


def _count(tally: dict, row: dict, range_out: float) -> None:
    """One window's figures into an episode's tally (a bounded size: one entry per input)."""
    outside, score = tally["outside"], tally["score"]
    tag, beyond = range_test_input(row)
    if tag and range_out > 0 and beyond > range_out:
        outside[tag] = outside.get(tag, 0) + 1
    for rank, tag in enumerate(t for t in (row.get("contributors") or "").split(";") if t):
        score[tag] = score.get(tag, 0.0) + 1.0 / (rank + 1)


def _named(tally: dict) -> tuple[str, ...]:
    outside, score = tally["outside"], tally["score"]
    first = sorted(outside, key=lambda t: -outside[t])
    rest = sorted((t for t in score if t not in outside), key=lambda t: -score[t])
    return tuple((first + rest)[:3])


def _naming(kind: str, named) -> tuple[tuple[str, ...], tuple[str, ...]]:
    """(contributors, moved) of an episode of `kind` that names `named`."""
    named = tuple(named)
    return (named, ()) if alarms.kind(kind).NAMES == "contributors" else ((), named)


def _judge_all(sensor: Sensor, rows: list[dict], good: list[bool], in_base: list[bool], normal):
    """Every kind's judgements of `rows` from its start, and its state after them."""
    base = [r for r, g, b in zip(rows, good, in_base, strict=True) if g and b]
    judged, kept = {}, {}
    for name, k in alarms.kinds():
        judged[name], kept[name] = k.judge(sensor, k.start(sensor, base, normal), rows, good)
    return judged, kept


def assess(sensor: Sensor, rows: list[dict], normal=None) -> Assessment:
    """Every kind's charts over a sensor's windows (in time order); sets each row's status and
    alarm kind. `normal` (a normal_windows.NormalFigures) is pooled with the baseline for the
    limits that rest on it. A pure function of the rows."""
    rows = sorted(rows, key=lambda r: r["start"])
    spans = [(parse_time(r["start"]), parse_time(r["end"])) for r in rows]
    in_base = [sensor.in_baseline(a, b) for a, b in spans]
    good = [_has_figures(r) for r in rows]
    judged, kept = _judge_all(sensor, rows, good, in_base, normal)
    flags = {name: [_flag(st) for st in found] for name, found in judged.items()}
    for i, (row, g) in enumerate(zip(rows, good, strict=True)):
        if not g:
            row["alarm_kind"] = ""
            continue
        row["alarm_kind"] = alarms.joined(name for name in flags if flags[name][i])
        row["status"] = "alarm" if row["alarm_kind"] else "ok"
    found = []
    for kind, kind_flags in flags.items():
        for a, b in charts.episodes(kind_flags):
            # The first window after it with a judgement of its kind ends it.
            ender = next((i for i in range(b + 1, len(kind_flags)) if kind_flags[i] is not None), None)
            named = _episode_contributors(rows[a : b + 1], sensor.chart.range_out)
            contributors, moved = _naming(kind, named)
            found.append(
                Episode(
                    kind,
                    a,
                    b,
                    rows[a]["start"],
                    rows[b]["end"],
                    contributors,
                    in_base[a],
                    None if ender is None else rows[ender]["start"],
                    moved,
                )
            )
    found.sort(key=lambda e: (e.first, e.kind))
    status = charts.sensor_status(
        flags,
        any(k.ready(kept[name]) for name, k in alarms.kinds()),
        [not b and spans[i][0] >= sensor.baseline[1] for i, b in enumerate(in_base)],
        [r["status"] == "no-data" for r in rows],
    )
    return Assessment(sensor, rows, judged, kept, status, found)


# -- the same, window by window from a kept state ----------------------------------------------
#
# A sensor's chart state after its windows so far (a JSON object kept in the store): each kind's
# own state (its limits, EWMA, recent out flags: see `alarms`), what its status is made of, its
# episodes (an open one with what its inputs are named from). `advance` takes it on over windows that
# start after the last one; the result is the one `assess` gives over all of them, which the
# tests hold it to. A window before the last one, or one inside the baseline (it moves the
# limits), needs the sensor assessed again from its first window (`needs_full`).

STATE_VERSION = 6


def normal_digest(normal) -> str:
    """What the residual limits' normal figures were (a state made with others is not used)."""
    if normal is None:
        return ""
    text = json.dumps(
        [list(map(repr, normal.bias)), list(map(repr, normal.rmse)), list(normal.sources)],
        separators=(",", ":"),
    )
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def empty_state(sensor: Sensor, normal=None) -> dict:
    by_kind = dict.fromkeys(alarms.names(), 0)
    return {
        "version": STATE_VERSION,
        "fingerprint": sensor.fingerprint(),
        "normal": normal_digest(normal),
        "n": 0,
        "last_start": None,
        # Each kind's own state (see `alarms`).
        "kinds": {},
        "last_eval": None,
        "last_kind": None,
        "since": None,
        "first_alarm": None,
        "no_data_first": None,
        "no_data_run": None,
        "episodes": [],
        "open": dict.fromkeys(alarms.names()),
        # What a reader shows without the rows: windows by status, the last window with
        # figures and its EWMA, the end of the last window.
        "counts": {},
        "last_eval_start": None,
        "last_ewma": None,
        "last_end": None,
        # The starts of the windows the status's indices point at, windows in alarm by kind,
        # windows in the baseline, and where windows are missing between two stored ones
        # ([before, after] starts): what summaries and alerts read instead of rows.
        "starts": {"since": None, "first_alarm": None, "no_data_first": None, "no_data_run": None},
        "alarm_windows": dict(by_kind),
        "in_baseline": 0,
        "holes": [],
        "first_start": None,
        # Closed episodes: all of them, and by kind those outside the baseline.
        "closed": 0,
        "closed_after_baseline": dict(by_kind),
    }


def needs_full(sensor: Sensor, state: dict | None, first_new: str | None, normal=None) -> bool:
    """Whether the windows from `first_new` on cannot be taken on from `state`."""
    if not _state_fits(sensor, state, normal):
        return True
    if first_new is None:
        return False
    if state["last_start"] is not None and first_new <= state["last_start"]:
        return True
    # A baseline window still to come moves the limits of every window.
    return parse_time(first_new) < sensor.baseline[1]


def _state_fits(sensor: Sensor, state, normal) -> bool:
    if not isinstance(state, dict) or state.get("version") != STATE_VERSION:
        return False
    # A state made while other kinds were registered is made again.
    if list(state.get("open") or ()) != list(alarms.names()):
        return False
    return state.get("fingerprint") == sensor.fingerprint() and state.get("normal") == normal_digest(normal)


def _limits_of(state: dict) -> charts.Limits | None:
    return alarm_residual.limits_of(state["kinds"].get("residual"))


def advance(sensor: Sensor, state: dict, rows: list[dict], normal=None) -> dict:
    """Takes `state` on over `rows` (all starting after its last window, none in the baseline,
    unless the state is empty); sets each row's status and alarm kind; gives the new state."""
    rows = sorted(rows, key=lambda r: r["start"])
    state = json.loads(json.dumps(state))
    if state["n"] == 0:
        return state_of(assess(sensor, rows, normal), normal)
    good = [_has_figures(r) for r in rows]
    judged = {}
    for name, k in alarms.kinds():
        judged[name], state["kinds"][name] = k.judge(sensor, state["kinds"][name], rows, good)
    _take_on(sensor, state, rows, good, judged)
    return state


def state_of(a: Assessment, normal=None) -> dict:
    """The chart state after an assessment's rows, made from them as `advance` goes on."""
    state = empty_state(a.sensor, normal)
    state["kinds"] = json.loads(json.dumps(a.kept))
    good = [_has_figures(r) for r in a.rows]
    raw = [dict(r) for r in a.rows]  # their statuses are set again, alike
    _take_on(a.sensor, state, raw, good, a.judged)
    return state


def _take_on(sensor: Sensor, state: dict, rows, good, judged: dict[str, list]) -> None:
    """Statuses, alarm kinds, status parts and episodes of `rows` (with each kind's judgements
    of them), onto the state."""
    n0 = state["n"]
    starts = state["starts"]
    prev = state["last_start"]
    for j, (row, g) in enumerate(zip(rows, good, strict=True)):
        i = n0 + j
        flags = {name: _flag(found[j]) for name, found in judged.items()}
        start, end = parse_time(row["start"]), parse_time(row["end"])
        in_base = sensor.in_baseline(start, end)
        state["in_baseline"] += in_base
        if prev is not None and start - parse_time(prev) > sensor.step_ms:
            state["holes"].append([prev, row["start"]])
        prev = row["start"]
        if i == 0:
            state["first_start"] = row["start"]
        kind = alarms.joined(name for name, f in flags.items() if f)
        if not g:
            row["alarm_kind"] = ""
        else:
            row["alarm_kind"] = kind
            row["status"] = "alarm" if kind else "ok"
        # The status now (as charts.sensor_status reads the whole series).
        if any(f is not None for f in flags.values()):
            after = not in_base and start >= sensor.baseline[1]
            if state["first_alarm"] is None and kind and after:
                state["first_alarm"] = i
                starts["first_alarm"] = row["start"]
            if state["last_eval"] is None or (not kind and state["last_kind"]):
                state["since"] = i
                starts["since"] = row["start"]
            state["last_eval"], state["last_kind"] = i, kind
            state["last_eval_start"] = row["start"]
            ewma = row.get("ewma")
            state["last_ewma"] = ewma if ewma is not None and math.isfinite(ewma) else None
        state["counts"][row["status"]] = state["counts"].get(row["status"], 0) + 1
        for name in row["alarm_kind"].split("+") if row["alarm_kind"] else ():
            state["alarm_windows"][name] += 1
        if state["last_end"] is None or row["end"] > state["last_end"]:
            state["last_end"] = row["end"]
        if row["status"] == "no-data":
            if state["no_data_first"] is None:
                state["no_data_first"] = i
                starts["no_data_first"] = row["start"]
            if state["no_data_run"] is None:
                state["no_data_run"] = i
                starts["no_data_run"] = row["start"]
        else:
            state["no_data_run"] = None
            starts["no_data_run"] = None
        for name, flag in flags.items():
            _episode_step(sensor, state, name, flag, i, row, in_base)
        if any(f is not None for f in flags.values()) and state["last_kind"]:
            # In alarm since the present episode's start (see charts.sensor_status).
            present = min((state["open"][k] for k in state["last_kind"].split("+")), key=lambda e: e["first"])
            state["since"], starts["since"] = present["first"], present["start"]
    state["n"] = n0 + len(rows)
    if rows:
        state["last_start"] = rows[-1]["start"]


def _episode_step(sensor, state, kind, flag, i, row, in_base) -> None:
    """charts.episodes, one window at a time; an open episode keeps the tally its inputs are
    named from (the windows after its last alarm window wait in `pending`: they count only if
    the episode goes on)."""
    ep = state["open"][kind]
    if flag is None:
        if ep is not None:
            ep["pending"].append(_contribution(row))
        return
    if flag:
        if ep is None:
            ep = state["open"][kind] = {
                "first": i,
                "last": i,
                "start": row["start"],
                "end": row["end"],
                "in_base": in_base,
                "tally": _new_tally(),
                # When it began inside its first window, where the kind can tell.
                "left": alarms.kind(kind).left(row),
                "pending": [],
            }
        ep["last"], ep["end"] = i, row["end"]
        for b, f, c in [*ep["pending"], _contribution(row)]:
            figures = {"furthest": f, "contributors": c, **({} if b is None else {"beyond_normal": b})}
            _count(ep["tally"], figures, sensor.chart.range_out)
        ep["pending"] = []
    elif ep is not None:
        state["episodes"].append(_closed(sensor, kind, ep, row["start"]))
        state["closed"] += 1
        state["closed_after_baseline"][kind] += not ep["in_base"]
        state["open"][kind] = None


def _contribution(row: dict) -> list:
    # None: a row of an older run without the column (the range test reads `furthest` then).
    return [row.get("beyond_normal"), row.get("furthest", ""), row.get("contributors", "")]


def _closed(sensor, kind, ep, until: str | None = None) -> list:
    contributors, moved = _naming(kind, _named(ep["tally"]))
    return [
        kind,
        ep["first"],
        ep["last"],
        ep["start"],
        ep["end"],
        list(contributors),
        ep["in_base"],
        until,
        list(moved),
    ]


def episodes_of(sensor: Sensor, state: dict, closed=()) -> list[Episode]:
    """The episodes: `closed` ones kept apart (see `assess_new`), the state's own, the open ones,
    in the order `assess` gives them."""
    found = [episode(e) for e in [*closed, *state["episodes"]]]
    for kind in alarms.names():
        ep = state["open"][kind]
        if ep is not None:
            found.append(episode(_closed(sensor, kind, ep)))
    found.sort(key=lambda e: (e.first, e.kind))
    return found


def episode(item: list) -> Episode:
    """An episode as the state and the store keep it ([kind, first, last, start, end,
    contributors, in baseline, until, moved]; those of earlier versions without `moved`)."""
    k, a, b, s, e, c, ib, until, *moved = item
    return Episode(k, a, b, s, e, tuple(c), ib, until, tuple(moved[0]) if moved else ())


def status_of(state: dict) -> charts.SensorStatus:
    """The sensor's status from its state, as charts.sensor_status gives it over all windows."""
    if state["last_eval"] is None:
        if state["no_data_first"] is not None:
            return charts.SensorStatus("no-data", None, None, state["no_data_first"])
        ready = any(k.ready(state["kinds"][name]) for name, k in alarms.kinds())
        return charts.SensorStatus("no data" if ready else "no baseline", None, None)
    if state["no_data_run"] is not None:
        return charts.SensorStatus("no-data", state["first_alarm"], state["last_eval"], state["no_data_run"])
    return charts.SensorStatus(
        "alarm" if state["last_kind"] else "ok",
        state["first_alarm"],
        state["last_eval"],
        state["since"],
        state["last_kind"],
    )


def assess_fleet(store, fleet, normal: dict) -> list[Assessment]:
    """Assesses every sensor of the fleet over its stored rows (what the report, the alerts and
    the status table are made from); the store takes on only the rows not assessed yet, from
    each sensor's kept chart state (a sensor whose state cannot be taken on: all its rows, see
    `assess_new`), and windows.csv gets them appended."""
    found = []
    for sensor in fleet.sensors:
        record(store, sensor, normal.get(sensor.name))
        found.append(assess(sensor, list(store.rows(sensor.name)), normal.get(sensor.name)))
    store.publish([s.name for s in fleet.sensors])
    return found


def assess_new(store, sensor: Sensor, normal=None) -> tuple[list[dict], dict]:
    """The rows of `sensor` not assessed yet, assessed from its kept chart state (all its rows
    again when the state cannot be taken on: see `needs_full`); the rows whose status the
    charts set, and the new state (saved). Closed episodes go to the store's own table, so the
    state stays the same size however long the history."""
    state = store.chart_state(sensor.name)
    first, count = store.unassessed(sensor.name)
    full = needs_full(sensor, state, first, normal)
    if full:
        a = assess(sensor, list(store.rows(sensor.name)), normal)
        state = state_of(a, normal)
        rows = a.rows
    elif not count:
        return [], state
    else:
        rows = list(store.rows(sensor.name, after=state["last_start"]))
        state = advance(sensor, state, rows, normal)
    store.add_episodes(sensor.name, state["episodes"], replace=full)
    state["episodes"] = []
    store.save_chart_state(sensor.name, state)
    return rows, state


def assess_stored(store, fleet, normal: dict) -> None:
    """The rows stored since each sensor's last assessment, assessed from its kept state, their
    statuses recorded and the rows appended to windows.csv: what a stopped run still does, at
    the cost of its new rows (a sensor whose state cannot be taken on is assessed whole)."""
    for sensor in fleet.sensors:
        record(store, sensor, normal.get(sensor.name))
    store.publish([s.name for s in fleet.sensors])


def assess_folder(folder, fleet, normal: dict | None = None) -> list[Assessment]:
    """Full assessments of every sensor over a folder's stored rows (every row with its chart
    states in memory): for scripts and benchmarks that read each window's charts; a run's end
    and the pages read the sensors' summaries instead."""
    from corvane_kit.monitor.store import StoreReader

    normal = normal or {}
    with StoreReader(folder) as reader:
        return [assess(s, list(reader.rows(s.name)), normal.get(s.name)) for s in fleet.sensors]


@dataclass
class Standing:
    """Where a sensor stands now, as a full assessment of its stored rows gives it, without the
    rows: its status (and the starts of the windows its indices point at), windows by status and
    in alarm by kind, its limits, the last window with figures (a row) and its bias EWMA, the
    end of its last window, windows in the baseline, the last input limits, the holes between
    stored windows. `source` reads what the pages and the alerts need beyond that (episodes,
    rows of single windows, chart series) at a cost bounded whatever the history."""

    sensor: Sensor
    status: charts.SensorStatus
    counts: dict
    limits: charts.Limits | None
    last: dict | None
    last_ewma: float | None
    last_end: str | None
    since: str | None = None
    first_alarm: str | None = None
    alarm_windows: dict = field(default_factory=dict)
    windows: int = 0
    in_baseline: int = 0
    input_limits: tuple = (None, None)
    holes: list = field(default_factory=list)
    source: Any = None  # sources.StoredSource or sources.MemorySource
    baseline_episodes: int = 0  # alarm episodes that began inside the baseline
    # While in inputs alarm: the time of the sample at which the inputs left normal operation,
    # where the samples of the episode's first window tell it (None: the window figures alarmed).
    inputs_left: str | None = None

    def count(self, status: str) -> int:
        return self.counts.get(status, 0)

    def episode_view(self, after: str | None = None):
        """The alerts' view (alerts.EpisodeView): the episodes that may raise an alert not raised
        yet, those that end at or after `after` (None: all) or last, and those beside them."""
        return self.source.episode_view(self, after)


def _status_starts(state: dict, status: charts.SensorStatus) -> tuple[str | None, str | None]:
    """The starts of the windows the status's `since` and `first_alarm` point at."""
    starts = state["starts"]
    since = None
    if status.since is not None:
        if status.status == "no-data":
            since = starts["no_data_first"] if state["last_eval"] is None else starts["no_data_run"]
        else:
            since = starts["since"]
    return since, None if status.first_alarm is None else starts["first_alarm"]


def standing_of(sensor: Sensor, state: dict, last: dict | None, source) -> Standing:
    status = status_of(state)
    since, first_alarm = _status_starts(state, status)
    return Standing(
        sensor,
        status,
        dict(state["counts"]),
        _limits_of(state),
        last,
        state["last_ewma"],
        state["last_end"],
        since,
        first_alarm,
        dict(state["alarm_windows"]),
        state["n"],
        state["in_baseline"],
        alarm_inputs.limits_of(state["kinds"].get("inputs")),
        [tuple(h) for h in state["holes"]],
        source,
        state["closed"]
        - sum(state["closed_after_baseline"].values())
        + sum(ep is not None and ep["in_base"] for ep in state["open"].values()),
        _inputs_left(state, status),
    )


def _inputs_left(state: dict, status: charts.SensorStatus) -> str | None:
    ep = state["open"].get("inputs")
    if ep is None or status.status != "alarm" or "inputs" not in status.kind.split("+"):
        return None
    return ep.get("left")


def record(store, sensor: Sensor, normal=None) -> tuple[list[dict], dict]:
    """`assess_new` with what it found recorded: the rows' statuses and EWMA, the chart series'
    buckets where windows were assessed (all of them after a full assessment)."""

    first, _ = store.unassessed(sensor.name)
    full = needs_full(sensor, store.chart_state(sensor.name), first, normal)
    rows, state = assess_new(store, sensor, normal)
    store.set_assessed(rows)
    if rows:
        store.update_series(sensor, _limits_of(state), None if full else min(r["start"] for r in rows))
    return rows, state
