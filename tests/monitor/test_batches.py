"""Windows in batches: a run of a sensor's windows fetched in few requests and evaluated by the
native evaluator gives every window what its own one-window clean_main task gives (figures within
the evaluator's bound, the same routes, sample counts, statuses, no-data reasons and errors), on
plants with gaps, trips and a frozen analyzer, and with the cleaning service failing in its
several ways. A document the evaluator refuses goes through clean_main and the run says so."""

import csv
import json
import math
import sys

import numpy as np
import pytest

from corvane_kit.monitor import batch, fetch
from corvane_kit.monitor.engine import dask_client, monitor
from corvane_kit.monitor.fleet import parse_fleet
from corvane_kit.monitor.plants import load_plant
from corvane_kit.monitor.tasks import runs
from corvane_kit.monitor.worker import evaluate_window
from corvane_kit.platform import SimulatedPlatform, parse_time
from monitor_helpers import TAG_LIST, fleet_text, sensor_block

H = 3_600_000
T0 = parse_time("2026-01-06 04:00:00")
ANALYZER = TAG_LIST[7]
# The evaluator's predictions agree with the module's to 1e-5 relative; the figures made of them
# (bias is a mean of differences) are compared on the scale of the window's RMSE.
REL = 1e-5


@pytest.fixture(scope="module")
def plant():
    """The debutanizer record with a frozen analyzer in 04:00-08:00 and every point null from
    14:00 to 21:00 on 2026-01-06."""
    p = load_plant("debutanizer")
    a = p[ANALYZER]
    i0 = (T0 - a.start_ms) // a.period_ms
    a.values[i0 : i0 + 48] = a.values[i0]
    for point in p:
        j = (T0 + 10 * H - point.start_ms) // point.period_ms
        point.values[j : j + 84] = np.nan
    return p


def same_window(native: dict, module: dict, what) -> None:
    assert native.keys() == module.keys(), what
    if "error" in module:
        assert native["error"].split(":")[0] == module["error"].split(":")[0], (what, native, module)
        return
    if "no_data" in module:
        assert native == module, what
        return
    assert native["route"] == module["route"] and native["samples"] == module["samples"], what
    scale = abs(module["rmse"]) if math.isfinite(module["rmse"]) else 1.0
    for key, want in module.items():
        got = native[key]
        if isinstance(want, float) and math.isnan(want):
            assert isinstance(got, float) and math.isnan(got), (what, key)
        elif isinstance(want, float):
            assert got == pytest.approx(want, rel=REL, abs=REL * scale * 10), (what, key, got, want)
        else:
            assert got == want, (what, key)


BROKEN = dict(
    points="[" + ", ".join(f'"{t}"' for t in [*TAG_LIST, "DB.NOPE"]) + "]",
    types="[0, 0, 0, 0, 0, 0, 0, 1, 2]",
    dead=None,
    limit=None,
    uplow=None,
)


@pytest.mark.parametrize(
    "sensor, defaults, fault",
    [
        ({}, None, None),  # cleaning route, dead-zone rule
        (dict(dead=None, limit=None, uplow=None), None, None),  # raw cleaning route
        (BROKEN, None, None),  # an unknown point: failed windows
        ({}, None, ("cleaning", "down", {})),  # every window on the history route
        ({}, None, ("cleaning", "not_json", {})),
        ({}, None, ("cleaning", "ragged", {})),
        ({}, None, ("cleaning", "nulls", {})),
        ({}, None, ("cleaning", "error500", {})),
        ({}, None, ("historian", "error500", {})),  # the data check fails: errors
        # overlapping windows (a step shorter than the window) and a condition nothing passes
        (
            {},
            'window = "4h"\nstep = "90m"\nbaseline = ["2026-01-05 04:00:00", "2026-01-06 04:00:00"]\n'
            'interval = 300000\ncondition = "[DB.U3]>=0.05"\n',
            None,
        ),
        (
            {},
            'window = "4h"\nstep = "4h"\nbaseline = ["2026-01-05 04:00:00", "2026-01-06 04:00:00"]\n'
            f'interval = 300000\ncondition = "[{TAG_LIST[2]}]>=1e9"\n',
            None,
        ),
        # a historian grid that the windows' starts do not share (each window asked on its own)
        (
            {},
            'window = "4h"\nstep = "4h"\nbaseline = ["2026-01-05 04:00:00", "2026-01-06 04:00:00"]\n'
            f'interval = 420000\ncondition = "[{TAG_LIST[2]}]>=0.05"\n',
            None,
        ),
    ],
    ids=[
        "cleaning",
        "raw",
        "unknown-point",
        "clean-down",
        "clean-not-json",
        "clean-ragged",
        "clean-nulls",
        "clean-500",
        "historian-500",
        "overlapping",
        "nothing-passes",
        "off-grid",
    ],
)
def test_a_batch_gives_every_window_what_its_own_request_gives(plant, sensor, defaults, fault):
    fleet = parse_fleet(fleet_text(sensor_block("s", **sensor), defaults=defaults))
    s = fleet.sensors[0]
    # From the baseline through the frozen analyzer, the trip and past the record's end.
    spans = s.windows(T0 - 8 * H, T0 + 24 * H) + s.windows(
        parse_time("2027-01-01 00:00:00"), parse_time("2027-01-01 08:00:00")
    )
    settings = {k: v for k, v in s.request(0, 0).items() if k != "time"}
    with SimulatedPlatform(plant) as platform:
        if fault:
            platform.set_fault(fault[0], fault[1], **fault[2])
        cfg = platform.config_values()
        addresses = (cfg["_ULO_IP"], cfg["_CLEAN_IP"], 5.0, 30.0)
        got = batch.evaluate_spans(
            s.model_text, batch.fingerprint(s.model_text), settings, spans, addresses, None
        )
        batched = platform.request_count()
        want = [evaluate_window(s.model_text, s.request(a, b), addresses) for a, b in spans]
        alone = platform.request_count() - batched
    kinds = {next(iter({"error", "no_data"} & r.keys()), r.get("route")) for r in want}
    for (a, _), g, w in zip(spans, got, want, strict=True):
        same_window(g, w, (a, kinds))
    if not fault and "DB.NOPE" not in settings["point"] and s.step_ms % s.interval == 0:
        assert batched < alone / 3, (batched, alone)


def test_the_cases_cover_every_kind_of_window(plant):
    """The plant above gives figures, no-data windows of each reason and (with a broken sensor)
    failed windows: the comparisons above are not all of one kind."""
    fleet = parse_fleet(fleet_text(sensor_block("s")))
    s = fleet.sensors[0]
    spans = s.windows(T0 - 8 * H, T0 + 24 * H) + s.windows(
        parse_time("2027-01-01 00:00:00"), parse_time("2027-01-01 08:00:00")
    )
    settings = {k: v for k, v in s.request(0, 0).items() if k != "time"}
    with SimulatedPlatform(plant) as platform:
        cfg = platform.config_values()
        got = batch.evaluate_spans(
            s.model_text,
            batch.fingerprint(s.model_text),
            settings,
            spans,
            (cfg["_ULO_IP"], cfg["_CLEAN_IP"], 5.0, 30.0),
            None,
        )
    reasons = " | ".join(r.get("no_data", "") for r in got)
    assert all(word in reasons for word in ("never changed", "missing or null", "no samples"))
    assert sum("route" in r for r in got) >= 4


@pytest.mark.parametrize(
    "starts, step, size, expected",
    [
        ([0, 1, 2, 3, 4], 1, 2, [[0, 1], [2, 3], [4]]),
        ([0, 1, 3, 4], 1, 10, [[0, 1], [3, 4]]),  # a gap (windows done already) cuts a run
        ([0, 2, 4], 2, 10, [[0, 2, 4]]),
    ],
)
def test_runs_are_consecutive_windows_of_one_sensor(starts, step, size, expected):
    class S:
        step_ms = step

    a, b = S(), S()
    got = list(runs([(a, t, t + 1) for t in starts] + [(b, 9, 10)], size))
    assert [[w[0] for w in spans] for _, spans in got] == [*expected, [9]]
    assert [s for s, _ in got] == [a] * len(expected) + [b]


@pytest.mark.parametrize(
    "spans, groups",
    [
        ([(0, 4), (4, 8), (8, 12)], [[0, 1, 2]]),
        ([(0, 4), (2, 6), (4, 8), (6, 10)], [[0, 2], [1, 3]]),  # overlapping pieces never share a query
    ],
)
def test_overlapping_windows_go_in_separate_queries(spans, groups):
    assert fetch._pieces_of(spans) == groups


@pytest.mark.parametrize(
    "times, ok",
    [
        ([0, 1, 5, 6], True),
        ([0, 1, 5], False),  # rows and times differ in length
        ([1, 0, 5, 6], False),  # not in time order
        ([0, 1, 5, 12], False),  # a sample outside every piece
        (None, False),
    ],
)
def test_an_answer_is_cut_only_where_its_times_say_where(times, ok):
    rows = [[1.0, 2.0, 3.0, 4.0], [5.0, 6.0, 7.0, 8.0]]
    got = fetch._cut(times, rows, [(0, 4), (4, 8)])
    assert (got == [(0, 2), (2, 4)]) if ok else got is None


def test_an_answer_without_times_asks_each_window_on_its_own(plant):
    """A platform that answers "ClearData" alone: the batch's query is not guessed at, each window
    is then asked alone, and the windows get what they get alone."""
    fleet = parse_fleet(fleet_text(sensor_block("s")))
    s = fleet.sensors[0]
    spans = s.windows(T0 - 8 * H, T0 - 8 * H + 3 * 4 * H)[:3]
    settings = {k: v for k, v in s.request(0, 0).items() if k != "time"}

    class NoTimes:
        def __init__(self, http):
            self.http, self.urls = http, []

        def get(self, url, *a, **kw):
            self.urls.append(url)
            answer = self.http.get(url, *a, **kw)
            body = json.loads(answer.text)
            body.pop("Times", None)
            return type("A", (), {"text": json.dumps(body)})()

    with SimulatedPlatform(plant) as platform:
        cfg = platform.config_values()
        http = NoTimes(fetch.http_client(5.0, 30.0))
        got = fetch.cleaned_windows(http, cfg["_CLEAN_IP"], settings, spans)
        alone = [
            fetch.cleaned_windows(fetch.http_client(5.0, 30.0), cfg["_CLEAN_IP"], settings, [w])[0]
            for w in spans
        ]
    assert len(http.urls) == 1 + len(spans)
    for g, w in zip(got, alone, strict=True):
        assert np.array_equal(g, w)


@pytest.mark.parametrize(
    "limits, expected",
    [
        (["10", "200"], True),
        (["-5", "5"], True),
        (["1-2"], True),
        (["0.5", "1"], False),
        (["+5"], False),
        ([""], False),
        (["-"], False),
        ([], True),
        ("123", True),
        ("12-3", False),
        (["²"], True),
    ],
)
def test_limit_text_check(limits, expected):
    assert fetch.isnumber(limits) is expected


def test_the_cleaning_query_is_composed_as_the_module_composes_it():
    request = {
        "point": "A,B&x,C",
        "dead": "1,0,0",
        "limit": "1,1,1",
        "uplow": "0,10;-5,5;0.5,1",
        "condition": "[A]=1\nor [B&x]>=2",
        "type": "0,0,1",
        "interval": 60000,
    }
    q = fetch.cleaning_query(request)
    assert q.items == (
        "[{'ItemName': 'A', 'ClearDeadZone': 'true'}, {'ItemName': 'B&x', "
        "'ClearDeadZone': 'false'}, {'ItemName': 'C', 'ClearDeadZone': 'false'}]"
    )
    assert q.constraint == "[A]>0 and [A]<10 and [B&x]>-5 and [B&x]<5  and ([A]==1 or [B&x]>=2)"
    url = fetch.cleaning_url("h:1", q, ["2026-01-01 00:00:00,2026-01-01 04:00:00"])
    assert url.startswith("http://h:1/ulowebapi/ulotime/GetCleaningData?ItemsInfo=%5B%7B%27ItemName")
    assert url.endswith("&SamplingPeriod=300000&DCount=6") and "B%26x" in url
    none = fetch.cleaning_query({**request, "limit": "0,0,0", "condition": ""})
    assert none.constraint == "1==1 and ()"


# --- through the monitor ---------------------------------------------------------------------


def read(folder):
    with open(folder / "windows.csv", newline="") as fh:
        return {(r["sensor"], r["start"]): r for r in csv.DictReader(fh)}


def relu6_document() -> str:
    """The packaged document with an activation the TensorFlow route knows and the native
    evaluator does not."""
    from corvane_kit import data_path

    doc = json.loads(data_path("debutanizer_model.json").read_text())
    doc["filename"]["config"]["layers"][1]["config"]["activation"] = "relu6"
    return json.dumps(doc)


def test_the_same_windows_csv_either_way_and_a_refused_document_goes_through_clean_main(plant, tmp_path):
    model = tmp_path / "relu6.json"
    model.write_text(relu6_document())
    text = fleet_text(
        sensor_block("c4"),
        sensor_block("c4-raw", dead=None, limit=None, uplow=None),
        sensor_block("broken", **BROKEN),
        sensor_block("relu6", model=f'"{model}"'),
    )
    fleet = parse_fleet(text)
    with SimulatedPlatform(plant) as platform, dask_client(workers=2) as client:
        cfg = platform.config_values()
        addresses = (cfg["_ULO_IP"], cfg["_CLEAN_IP"], 5.0, 30.0)
        native = monitor(
            fleet,
            T0,
            T0 + 24 * H,
            tmp_path / "native",
            client=client,
            addresses=addresses,
            report=False,
            batch_size=4,
        )
        monitor(
            fleet,
            T0,
            T0 + 24 * H,
            tmp_path / "alone",
            client=client,
            addresses=addresses,
            report=False,
            batch_size=1,
            evaluator="tensorflow",
        )
    assert list(native.tensorflow_route) == ["relu6"]
    assert "relu6" in native.tensorflow_route["relu6"]
    # The report says which sensor went through TensorFlow, and why.
    from corvane_kit.monitor.report_view import page_view

    said = {
        v.name: [t for t in v.limit_sources if "TensorFlow" in t]
        for v in page_view(fleet, native, (T0, T0 + 24 * H)).sensors
    }
    why = native.tensorflow_route["relu6"]
    assert said == {
        "c4": [],
        "c4-raw": [],
        "broken": [],
        "relu6": [f"evaluated through TensorFlow (clean_main): {why}"],
    }
    a, b = read(tmp_path / "native"), read(tmp_path / "alone")
    assert a.keys() == b.keys() and len(a) == native.planned
    statuses = {r["status"] for r in b.values()}
    assert {"failed", "no-data"} <= statuses and statuses & {"ok", "alarm"}
    for key, want in b.items():
        got = a[key]
        for col, w in want.items():
            g = got[col]
            if g == w:
                continue
            scale = abs(float(want["rmse"])) if want["rmse"] else 1.0
            assert float(g) == pytest.approx(float(w), rel=REL, abs=REL * scale * 10), (key, col, g, w)


def test_a_worker_with_native_sensors_only_never_imports_tensorflow(tmp_path):
    fleet = parse_fleet(fleet_text(sensor_block("c4")))
    with dask_client(workers=1) as client:
        summary = monitor(fleet, T0, T0 + 8 * H, tmp_path, client=client, report=False)
        seen = client.run(lambda: sorted(m for m in ("tensorflow", "Corvane", "keras") if m in sys.modules))
    assert summary.run == summary.planned and summary.failed == 0
    assert list(seen.values()) == [[]]


def test_the_normal_windows_phase_shows_its_progress(monkeypatch, tmp_path):
    """One progress line for all the normal windows (every sensor and source): counts, then a
    rate and the time left."""
    import dataclasses
    import io

    from corvane_kit.monitor import engine
    from corvane_kit.vocabulary import format_time

    clock = iter(range(1000, 10**6, 1))
    monkeypatch.setattr(engine.time, "perf_counter", lambda: float(next(clock)))

    def run_tasks(client, todo, where, store, progress, stop=None, **kw):
        for s, a, _ in todo:
            store.append(
                {"sensor": s.name, "status": "ok", "start": format_time(a), "bias": "0.1", "rmse": "0.5"}
            )
            progress.update(False)

    monkeypatch.setattr(engine, "_run_tasks", run_tasks)
    day = 24 * H
    first = (parse_time("2026-01-08 04:00:00"), parse_time("2026-01-08 04:00:00") + day)
    second = (first[1], first[1] + day)
    s = parse_fleet(fleet_text(sensor_block("c4"))).sensors[0]
    s = dataclasses.replace(s, inputs=dataclasses.replace(s.inputs, normal=(first, second)))
    stream = io.StringIO()
    engine.evaluate_normal([s], None, ("127.0.0.1:1", "127.0.0.1:1", 1.0, 1.0), tmp_path, "p", stream=stream)
    lines = stream.getvalue().splitlines()
    assert lines[0].startswith("normal data: 12 windows of 2 sensor x source pair(s)")
    progress = [line for line in lines if line.startswith("normal windows [")]
    assert progress and progress[-1].startswith("normal windows [" + "#" * 30 + "] 12/12 done, 0 failed")
    # A clock that moves a second a reading: 1 window/s, and the time left once settled.
    assert "11/12 done, 0 failed,    1.0/s     1 s left" in progress[-2]


class FakeClient:
    """Enough of a Dask client for the task runner: each window task finishes (no data) when the
    next one is submitted or after a short while, in a thread of its own."""

    status = "running"
    scheduler = None

    def __init__(self):
        import threading

        self.pending, self.most, self.lock = [], 0, threading.Lock()
        self.thread = threading.Thread(target=self._finish, daemon=True)
        self.stop = False
        self.thread.start()

    def scheduler_info(self):
        return {"workers": {"w1": {}, "w2": {}}}

    def submit(self, fn, *args, key, pure):
        fut = FakeFuture(key, fn, args)
        if key.startswith("windows"):
            with self.lock:
                self.pending.append(fut)
                self.most = max(self.most, len(self.pending))
        else:
            fut.finish(args[0])
        return fut

    def _finish(self):
        import time

        while not self.stop:
            time.sleep(0.001)
            with self.lock:
                fut = self.pending.pop(0) if self.pending else None
            if fut is not None:
                fut.finish([{"no_data": "none"}] * len(fut.args[2]))


class FakeFuture:
    def __init__(self, key, fn, args):
        self.key, self.fn, self.args, self.status, self.callbacks = key, fn, args, "pending", []

    def add_done_callback(self, cb):
        self.callbacks.append(cb)
        if self.status == "finished":
            cb(self)

    def finish(self, value):
        self.value, self.status = value, "finished"
        for cb in self.callbacks:
            cb(self)

    def result(self, timeout=None):
        return self.value


def test_the_runner_holds_a_bounded_part_of_a_lazy_plan_and_stops_at_once():
    from corvane_kit.monitor import engine, tasks

    s = parse_fleet(fleet_text(sensor_block("c4"))).sensors[0]
    read = [0]

    def windows():
        for k in range(10**6):
            read[0] += 1
            yield s, k * s.step_ms, k * s.step_ms + s.window_ms

    class Store:
        rows = 0

        def append_rows(self, rows):
            self.rows += len(rows)

    class Progress:
        def update(self, failed):
            pass

    client, store = FakeClient(), Store()
    try:
        got = tasks.run_tasks(
            client,
            windows(),
            ("a", "b", 1.0, 1.0),
            store,
            Progress(),
            stop=lambda: store.rows >= 400,
            window_limit=1.0,
            scheduler_wait=1.0,
            batch_size=4,
            in_flight=3,
            rows=False,
            outcome=engine._outcome,
            make_row=engine._row,
            wait_for=engine._wait_for,
            stall=30.0,
            aborted=engine.RunAborted,
            stopped=engine.Stopped,
        )
    finally:
        client.stop = True
    assert got == store.rows >= 400
    assert client.most <= 3  # tasks in flight
    assert read[0] <= store.rows + (3 + 1) * 4 + 1  # the plan read only as far as needed
