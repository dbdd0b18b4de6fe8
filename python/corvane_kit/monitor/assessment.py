"""One sensor's assessment: control charts over its window series, the statuses and alarm kinds of
its windows, its alarm episodes and its status now. Pure statistics over rows (no cluster)."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import math
from dataclasses import dataclass, field
from typing import Any

from corvane_kit.monitor import charts
from corvane_kit.monitor.fleet import Sensor
from corvane_kit.monitor.store import number
from corvane_kit.vocabulary import parse_time


@dataclass(frozen=True)
class Episode:
    """A run of windows in alarm of one kind: indices into the assessment's rows, the span from
    the start of the first window to the end of the last, and (inputs) the contributing tags."""

    kind: str  # "residual" or "inputs"
    first: int
    last: int
    start: str
    end: str
    contributors: tuple[str, ...] = ()
    in_baseline: bool = False
    until: str | None = None  # start of the window that ended it (None: it lasts)
    # (residual) The inputs that moved most during it, ranked as an inputs episode's contributors.
    moved: tuple[str, ...] = ()


@dataclass
class Assessment:
    """One sensor's window series with its limits, chart states, alarm episodes and status."""

    sensor: Sensor
    rows: list[dict]
    limits: charts.Limits | None
    states: list
    status: charts.SensorStatus
    input_states: list = field(default_factory=list)
    episodes: list[Episode] = field(default_factory=list)

    def count(self, status: str) -> int:
        return sum(r["status"] == status for r in self.rows)

    def alarm_windows(self, kind: str) -> int:
        return sum(kind in r["alarm_kind"].split("+") for r in self.rows)


def _has_figures(row: dict) -> bool:
    return row["status"] not in ("failed", "no-data")


def range_test_input(row: dict) -> tuple[str, float]:
    """The input the range test reads and by how many training ranges it lies out ("", 0.0 when
    every input lies inside): the one furthest outside both the training range and what the
    normal data reached (`beyond_normal`; rows of older runs without it: the training range)."""
    text = (row["beyond_normal"] if "beyond_normal" in row else row.get("furthest", "")) or ""
    tag, _, value = text.rpartition(" ")
    try:
        return (tag, float(value)) if tag else ("", 0.0)
    except ValueError:
        return "", 0.0


def sample_alarmed(row: dict) -> bool:
    """Whether the window's samples, judged one by one, raised its inputs alarm (its row says
    at which sample: `inputs_alarm_at`)."""
    return bool(row.get("inputs_alarm_at"))


def _with_sample_alarms(rows, good, inputs) -> list:
    """Each window's input chart state with its samples' verdict beside the window figures' rule:
    either alarms the window on its own (the samples say within minutes what the window means say
    only after several windows). The out flag the m-of-n rule counts stays the window figures'.
    A window without input figures has no verdict on its inputs."""
    return [
        dataclasses.replace(st, alarm=True) if st is not None and g and sample_alarmed(r) else st
        for r, g, st in zip(rows, good, inputs, strict=True)
    ]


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


def assess(sensor: Sensor, rows: list[dict], normal=None) -> Assessment:
    """Charts over a sensor's windows (in time order); sets each row's status and alarm kind.
    `normal` (a normal_windows.NormalFigures) is pooled with the baseline for the residual limits.
    A pure function of the rows: cheap enough to call again after every new window."""
    rows = sorted(rows, key=lambda r: r["start"])
    spans = [(parse_time(r["start"]), parse_time(r["end"])) for r in rows]
    in_base = [sensor.in_baseline(a, b) for a, b in spans]
    good = [_has_figures(r) for r in rows]
    base = [r for r, g, b in zip(rows, good, in_base, strict=True) if g and b]
    limits = charts.baseline_limits(
        [number(r["bias"]) for r in base], [number(r["rmse"]) for r in base], sensor.chart, normal
    )
    states = [None] * len(rows)
    if limits is not None:
        states = charts.run_charts(
            [number(r["bias"]) if g else None for r, g in zip(rows, good, strict=True)],
            [number(r["rmse"]) if g else None for r, g in zip(rows, good, strict=True)],
            limits,
            sensor.chart,
        )
    col = {
        k: [number(r.get(k, "")) if g else math.nan for r, g in zip(rows, good, strict=True)]
        for k in ("t2", "t2_limit", "q", "q_limit")
    }
    beyond = [range_test_input(r)[1] if g else math.nan for r, g in zip(rows, good, strict=True)]
    inputs = charts.input_states(col["t2"], col["t2_limit"], col["q"], col["q_limit"], sensor.chart, beyond)
    inputs = _with_sample_alarms(rows, good, inputs)
    input_alarm = [None if st is None else st.alarm for st in inputs]
    for row, g, st, ia in zip(rows, good, states, input_alarm, strict=True):
        row["ewma"] = st.ewma if st is not None else None
        if not g:
            row["alarm_kind"] = ""
            continue
        kinds = (["residual"] if st is not None and st.alarm else []) + (["inputs"] if ia else [])
        row["alarm_kind"] = "+".join(kinds)
        row["status"] = "alarm" if kinds else "ok"
    found = []
    for kind, flags in (
        ("residual", [None if st is None else st.alarm for st in states]),
        ("inputs", input_alarm),
    ):
        for a, b in charts.episodes(flags):
            # The first window after it with a state of its chart ends it.
            ender = next((i for i in range(b + 1, len(flags)) if flags[i] is not None), None)
            named = _episode_contributors(rows[a : b + 1], sensor.chart.range_out)
            found.append(
                Episode(
                    kind,
                    a,
                    b,
                    rows[a]["start"],
                    rows[b]["end"],
                    named if kind == "inputs" else (),
                    in_base[a],
                    None if ender is None else rows[ender]["start"],
                    named if kind == "residual" else (),
                )
            )
    found.sort(key=lambda e: (e.first, e.kind))
    status = charts.sensor_status(
        states,
        limits,
        input_alarm if any(i is not None for i in input_alarm) else None,
        [not b and spans[i][0] >= sensor.baseline[1] for i, b in enumerate(in_base)],
        [r["status"] == "no-data" for r in rows],
    )
    return Assessment(sensor, rows, limits, states, status, inputs, found)


# -- the same, window by window from a kept state ----------------------------------------------
#
# A sensor's chart state after its windows so far (a JSON object kept in the store): the limits,
# the EWMA and the recent out flags of both charts, what its status is made of, its episodes (an
# open one with what its contributors are counted from). `advance` takes it on over windows that
# start after the last one; the result is the one `assess` gives over all of them, which the
# tests hold it to. A window before the last one, or one inside the baseline (it moves the
# limits), needs the sensor assessed again from its first window (`needs_full`).

STATE_VERSION = 5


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
    return {
        "version": STATE_VERSION,
        "fingerprint": sensor.fingerprint(),
        "normal": normal_digest(normal),
        "n": 0,
        "last_start": None,
        "limits": None,
        "z": None,
        "recent": [],
        "recent_inputs": [],
        "any_input": False,
        "last_eval": None,
        "last_kind": None,
        "since": None,
        "first_alarm": None,
        "no_data_first": None,
        "no_data_run": None,
        "episodes": [],
        "open": {"residual": None, "inputs": None},
        # What a reader shows without the rows: windows by status, the last window with
        # figures and its EWMA, the end of the last window.
        "counts": {},
        "last_eval_start": None,
        "last_ewma": None,
        "last_end": None,
        # The starts of the windows the status's indices point at, windows in alarm by kind,
        # windows in the baseline, the last input limits, and where windows are missing between
        # two stored ones ([before, after] starts): what summaries and alerts read instead of rows.
        "starts": {"since": None, "first_alarm": None, "no_data_first": None, "no_data_run": None},
        "alarm_windows": {"residual": 0, "inputs": 0},
        "in_baseline": 0,
        "input_limits": [None, None],
        "holes": [],
        "first_start": None,
        # Closed episodes: all of them, and by kind those outside the baseline.
        "closed": 0,
        "closed_after_baseline": {"residual": 0, "inputs": 0},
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
    return state.get("fingerprint") == sensor.fingerprint() and state.get("normal") == normal_digest(normal)


def _limits_of(state: dict) -> charts.Limits | None:
    got = state["limits"]
    return None if got is None else charts.Limits(**{**got, "sources": tuple(got["sources"])})


def advance(sensor: Sensor, state: dict, rows: list[dict], normal=None) -> dict:
    """Takes `state` on over `rows` (all starting after its last window, none in the baseline,
    unless the state is empty); sets each row's status and alarm kind; gives the new state."""
    rows = sorted(rows, key=lambda r: r["start"])
    state = json.loads(json.dumps(state))
    if state["n"] == 0:
        full = assess(sensor, rows, normal)
        return state_of(full, normal)
    limits = _limits_of(state)
    good = [_has_figures(r) for r in rows]
    if limits is not None:
        res, state["z"], state["recent"] = charts.run_charts_on(
            [number(r["bias"]) if g else None for r, g in zip(rows, good, strict=True)],
            [number(r["rmse"]) if g else None for r, g in zip(rows, good, strict=True)],
            limits,
            sensor.chart,
            state["z"],
            state["recent"],
        )
    else:
        res = [None] * len(rows)
    col = {
        k: [number(r.get(k, "")) if g else math.nan for r, g in zip(rows, good, strict=True)]
        for k in ("t2", "t2_limit", "q", "q_limit")
    }
    beyond = [range_test_input(r)[1] if g else math.nan for r, g in zip(rows, good, strict=True)]
    inputs, state["recent_inputs"] = charts.input_states_on(
        col["t2"], col["t2_limit"], col["q"], col["q_limit"], sensor.chart, beyond, state["recent_inputs"]
    )
    inputs = _with_sample_alarms(rows, good, inputs)
    _take_on(sensor, state, rows, good, res, inputs)
    return state


def state_of(a: Assessment, normal=None) -> dict:
    """The chart state after an assessment's rows, made from them as `advance` goes on."""
    sensor, rows = a.sensor, a.rows
    state = empty_state(sensor, normal)
    state["limits"] = (
        None if a.limits is None else {**dataclasses.asdict(a.limits), "sources": list(a.limits.sources)}
    )
    charted = [st for st in a.states if st is not None]
    if a.limits is not None:
        state["z"] = charted[-1].ewma if charted else None
        state["recent"] = [st.out for st in charted][-sensor.chart.alarm_n :]
    state["recent_inputs"] = [st.out for st in a.input_states if st is not None][-sensor.chart.alarm_n :]
    good = [_has_figures(r) for r in rows]
    raw = [dict(r) for r in rows]  # their statuses are set again, alike
    _take_on(sensor, state, raw, good, a.states, a.input_states)
    return state


def _take_on(sensor: Sensor, state: dict, rows, good, res, inputs) -> None:
    """Statuses, alarm kinds, status parts and episodes of `rows` (with their chart states),
    onto the state."""
    n0 = state["n"]
    starts = state["starts"]
    prev = state["last_start"]
    for j, (row, g, st, ist) in enumerate(zip(rows, good, res, inputs, strict=True)):
        i = n0 + j
        start, end = parse_time(row["start"]), parse_time(row["end"])
        in_base = sensor.in_baseline(start, end)
        state["in_baseline"] += in_base
        if prev is not None and start - parse_time(prev) > sensor.step_ms:
            state["holes"].append([prev, row["start"]])
        prev = row["start"]
        if i == 0:
            state["first_start"] = row["start"]
        ia = None if ist is None else ist.alarm
        row["ewma"] = st.ewma if st is not None else None
        if g:
            for k, key in enumerate(("t2_limit", "q_limit")):
                value = number(row.get(key, ""))
                if math.isfinite(value):
                    state["input_limits"][k] = value
        if not g:
            row["alarm_kind"] = ""
        else:
            kinds = (["residual"] if st is not None and st.alarm else []) + (["inputs"] if ia else [])
            row["alarm_kind"] = "+".join(kinds)
            row["status"] = "alarm" if kinds else "ok"
        # The status now (as charts.sensor_status reads the whole series).
        state["any_input"] = state["any_input"] or ist is not None
        if st is not None or ist is not None:
            kind = "+".join(
                (["residual"] if st is not None and st.alarm else []) + (["inputs"] if ia else [])
            )
            after = not in_base and start >= sensor.baseline[1]
            if state["first_alarm"] is None and kind and after:
                state["first_alarm"] = i
                starts["first_alarm"] = row["start"]
            if state["last_eval"] is None or (not kind and state["last_kind"]):
                state["since"] = i
                starts["since"] = row["start"]
            state["last_eval"], state["last_kind"] = i, kind
            state["last_eval_start"] = row["start"]
            state["last_ewma"] = st.ewma if st is not None and math.isfinite(st.ewma) else None
        state["counts"][row["status"]] = state["counts"].get(row["status"], 0) + 1
        for kind in row["alarm_kind"].split("+") if row["alarm_kind"] else ():
            state["alarm_windows"][kind] += 1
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
        for kind, flag in (("residual", None if st is None else st.alarm), ("inputs", ia)):
            _episode_step(sensor, state, kind, flag, i, row, in_base)
        if (st is not None or ist is not None) and state["last_kind"]:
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
                # When the inputs left normal operation, where the first window's samples say.
                "left": (row.get("inputs_alarm_at") or None) if kind == "inputs" else None,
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
    named = list(_named(ep["tally"]))
    contributors, moved = (named, []) if kind == "inputs" else ([], named)
    return [kind, ep["first"], ep["last"], ep["start"], ep["end"], contributors, ep["in_base"], until, moved]


def episodes_of(sensor: Sensor, state: dict, closed=()) -> list[Episode]:
    """The episodes: `closed` ones kept apart (see `assess_new`), the state's own, the open ones,
    in the order `assess` gives them."""
    found = [episode(e) for e in [*closed, *state["episodes"]]]
    for kind in ("residual", "inputs"):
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
    limits = state["limits"]
    if state["last_eval"] is None:
        if state["no_data_first"] is not None:
            return charts.SensorStatus("no-data", None, None, state["no_data_first"])
        return charts.SensorStatus("no baseline" if limits is None else "no data", None, None)
    if state["no_data_run"] is not None:
        return charts.SensorStatus("no-data", state["first_alarm"], state["last_eval"], state["no_data_run"])
    if limits is None and not state["any_input"]:
        return charts.SensorStatus("no baseline", None, None)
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
        tuple(state["input_limits"]),
        [tuple(h) for h in state["holes"]],
        source,
        state["closed"]
        - sum(state["closed_after_baseline"].values())
        + sum(ep is not None and ep["in_base"] for ep in state["open"].values()),
        _inputs_left(state, status),
    )


def _inputs_left(state: dict, status: charts.SensorStatus) -> str | None:
    ep = state["open"]["inputs"]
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
