"""The TEP record generator: determinism, the disturbance schedule, analyzer hold, the cache, the
shipped records and argument checks. Simulations here are a few hours at most."""

import functools
import gzip
import json

import numpy as np
import pytest

from corvane_kit.platform import parse_time
from corvane_kit.tep import (
    SHIPPED_RECORDS,
    TAG_LIST,
    TAGS,
    generator,
    shipped_record,
    simulate,
    tag_info,
    tags_of,
)
from corvane_kit.tep.live import GrowingPoint as LivePoint
from corvane_kit.tep.live import LivePlantData
from corvane_kit.tep.records import record_path
from corvane_kit.tep.tags import MEAN_TAGS, mean_tag

tep_studio = pytest.importorskip("tep_studio")


def table(plant):
    return np.column_stack([plant[t].values for t in TAGS])


@functools.cache
def run(hours, disturbances=(), seed=0):
    """One uncached simulation per distinct set of arguments for the whole module."""
    return table(simulate(hours, disturbances=disturbances, seed=seed, cache=False))


def test_record_layout():
    plant = simulate(0.5, seed=4, start="2026-05-01 06:00:00", period_s=360, cache=False)
    assert plant.names == list(TAGS) + list(MEAN_TAGS) and (len(TAGS), len(MEAN_TAGS)) == (53, 34)
    assert {(p.start_ms, p.period_ms, len(p.values)) for p in plant} == {
        (parse_time("2026-05-01 06:00:00"), 360_000, 5)
    }
    assert np.isfinite(table(plant)).all()


@pytest.mark.parametrize("seed_a, seed_b, same", [(7, 7, True), (7, 8, False), (0, 1, False)])
def test_runs_are_deterministic_for_a_seed(seed_a, seed_b, same):
    a = run(1.0, (("idv_08", 0.0),), seed_a)
    b = table(simulate(1.0, disturbances=[("idv_08", 0)], seed=seed_b, cache=False))
    assert np.array_equal(a, b) == same
    if not same:
        # Only the noise differs: the same plant, not a different operating point.
        assert np.abs(np.median(a - b, axis=0)).max() < 0.05 * np.abs(a).max()


@pytest.mark.parametrize(
    "name, onset",
    [("idv_06", 0.0), ("idv_06", 0.5), ("idv_06", 0.51), ("idv_06", 1.25), ("idv_01", 1.0), ("idv_04", 0.75)],
)
def test_disturbance_switches_on_at_the_hour_asked(name, onset):
    # Step disturbances act at once: the first sample after the onset already differs.
    plain = run(2.0, (), 3)
    disturbed = table(simulate(2.0, disturbances=[(name, onset)], seed=3, cache=False))
    hours = np.arange(len(plain)) * 180 / 3600
    differs = np.abs(disturbed - plain).max(axis=1) > 0
    assert not differs[hours <= onset].any()
    assert differs[np.argmax(hours > onset)]


def test_disturbance_named_is_the_one_applied():
    # idv_06 is the loss of the A feed: its flow is gone within half an hour.
    a_feed = TAGS.index("TEP.FEED_A_FLOW")
    disturbed = table(simulate(1.0, disturbances=[("idv_06", 0.25)], seed=3, cache=False))[:, a_feed]
    plain = run(2.0, (), 3)[:20, a_feed]
    assert (plain > 0.2).all() and (disturbed[:5] == plain[:5]).all() and (disturbed[15:] < 0.05).all()


def test_onset_after_the_run_changes_nothing():
    assert np.array_equal(
        table(simulate(1.0, disturbances=[("idv_06", 5)], seed=3, cache=False)), run(2.0, (), 3)[:20]
    )


@pytest.mark.parametrize("source", ["simulated", "shipped"])
def test_analyzers_hold_between_analyses(source):
    plant = (
        simulate(2.0, disturbances=[("idv_08", 0)], seed=5, cache=False)
        if source == "simulated"
        else shipped_record("normal")
    )
    for tag in tags_of("analyzer"):
        values, period_ms = plant[tag].values, plant[tag].period_ms
        rows = round(tag_info(tag).analysis_period_h * 3_600_000 / period_ms)
        assert rows == (2 if "UNDERFLOW" not in tag else 5)
        k = np.arange(1, len(values))
        changes = values[1:] != values[:-1]
        # A new analysis shows at rows rows+1, 2*rows+1, ...; the first is held from the start.
        assert not changes[k % rows != 1].any(), f"{tag} changes between analyses"
        assert changes[(k % rows == 1) & (k > 1)].mean() > 0.8, tag
    for tag in tags_of("continuous"):
        # Rounding to six digits makes a rare repeat; a held value would repeat for whole cycles.
        repeats = plant[tag].values[1:] == plant[tag].values[:-1]
        assert repeats.mean() < 0.1 and not (repeats[1:] & repeats[:-1]).any(), tag


def test_tag_list_is_the_simulators_own():
    simulator = tep_studio.list_measurements() + tep_studio.list_manipulated_variables()
    assert [(i.source, i.unit, i.description) for i in TAG_LIST] == [tuple(m) for m in simulator]
    assert all(tag.startswith("TEP.") and tag == tag.upper() for tag in TAGS)
    assert len(set(TAGS)) == len(TAGS) and "TEP.REACTOR_PRESSURE" in TAGS
    assert (len(tags_of("continuous")), len(tags_of("analyzer")), len(tags_of("manipulated"))) == (22, 19, 12)


BASE = {
    "hours": 1.0,
    "disturbances": (("idv_08", 0.0),),
    "seed": 1,
    "start": "2026-03-02 00:00:00",
    "period_s": 180,
}


@pytest.mark.parametrize(
    "change",
    [
        {"hours": 2.0},
        {"disturbances": ()},
        {"disturbances": (("idv_08", 0.5),)},
        {"disturbances": (("idv_09", 0.0),)},
        {"disturbances": (("idv_08", 0.0), ("idv_13", 0.5))},
        {"seed": 2},
        {"start": "2026-03-02 00:03:00"},
        {"period_s": 360},
    ],
)
def test_cache_key_covers_every_input(change):
    assert generator.cache_key(**BASE) != generator.cache_key(**{**BASE, **change})


def test_cache_key_ignores_only_spelling():
    same = generator.cache_key(**BASE)
    assert generator.cache_key(**{**BASE, "hours": 1, "disturbances": [["idv_08", 0]]}) == same
    both = dict(BASE, disturbances=(("idv_08", 0.0), ("idv_13", 0.5)))
    assert generator.cache_key(**both) == generator.cache_key(
        **{**both, "disturbances": (("idv_13", 0.5), ("idv_08", 0.0))}
    )


def test_trailing_means_cover_the_hours_before_each_sample_in_batch_and_live():
    # 2-hour samples: a 6-hour mean covers three of them, fewer at the start.
    rng = np.random.default_rng(5)
    rows = generator.round_values(rng.normal(50, 10, (8, len(TAGS))))
    plant = generator.to_plant(rows, 0, 7200)
    for tag in ("TEP.PURGE_FLOW", "TEP.A_FEED_VALVE"):
        x = rows[:, TAGS.index(tag)]
        expected = [x[0], (x[0] + x[1]) / 2] + [x[i - 2 : i + 1].mean() for i in range(2, 8)]
        np.testing.assert_allclose(plant[mean_tag(tag)].values, expected, rtol=1e-5)
    assert mean_tag("TEP.PURGE_B_CONCENTRATION") not in plant  # analyses have none
    live = LivePlantData(mean_count=3)
    for tag in plant.names:
        live.add(LivePoint(tag, np.empty(0), 0, 7_200_000))
    for i, row in enumerate(rows):
        live.publish(row, i * 7_200_000)
    for tag in MEAN_TAGS:
        np.testing.assert_array_equal(live[tag].values, plant[tag].values)


@pytest.fixture
def counted_runs(monkeypatch):
    """Replaces the simulator with a fast stand-in whose rows depend on every argument."""
    calls = []

    def fake(count, pairs, seed, period_s):
        calls.append((count, pairs, seed, period_s))
        onset = sum(h * int(n[4:]) for n, h in pairs)
        rows = np.arange(count * len(TAGS), dtype=float).reshape(count, len(TAGS))
        return generator.round_values(rows * 1.000001 + seed + onset + period_s / 7)

    monkeypatch.setattr(generator, "run_closed_loop", fake)
    return calls


@pytest.mark.parametrize(
    "change",
    [
        {"hours": 2.0},
        {"disturbances": ()},
        {"seed": 2},
        {"start": "2026-03-02 00:03:00"},
        {"period_s": 360},
        {"disturbances": (("idv_08", 0.25),)},
    ],
)
def test_cache_serves_repeats_and_simulates_changes(tmp_path, counted_runs, change):
    first = simulate(**{**BASE, "cache": tmp_path})
    again = simulate(**{**BASE, "cache": tmp_path})
    assert len(counted_runs) == 1 and np.array_equal(table(first), table(again))
    assert [(p.start_ms, p.period_ms) for p in again] == [(p.start_ms, p.period_ms) for p in first]
    other = simulate(**{**BASE, **change, "cache": tmp_path})
    assert len(counted_runs) == 2 and len(list(tmp_path.glob("*.csv.gz"))) == 2
    repeat = simulate(**{**BASE, **change, "cache": tmp_path})
    assert len(counted_runs) == 2 and np.array_equal(table(repeat), table(other))


def test_cache_false_never_writes(tmp_path, monkeypatch, counted_runs):
    monkeypatch.setenv(generator.CACHE_ENV, str(tmp_path))
    simulate(**{**BASE, "cache": False})
    simulate(**{**BASE, "cache": False})
    assert len(counted_runs) == 2 and not any(tmp_path.iterdir())


def test_default_cache_follows_the_environment(tmp_path, monkeypatch, counted_runs):
    monkeypatch.setenv(generator.CACHE_ENV, str(tmp_path / "tep"))
    simulate(**BASE)
    simulate(**BASE)
    assert len(counted_runs) == 1 and len(list((tmp_path / "tep").glob("tep-*.csv.gz"))) == 1
    monkeypatch.delenv(generator.CACHE_ENV)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    assert generator.default_cache_dir() == tmp_path / "xdg" / "corvane" / "tep"


def test_a_cached_record_equals_a_fresh_one(tmp_path):
    fresh = simulate(0.5, disturbances=[("idv_08", 0)], seed=9, cache=False)
    simulate(0.5, disturbances=[("idv_08", 0)], seed=9, cache=tmp_path)
    (path,) = tmp_path.glob("*.csv.gz")
    cached = generator.read_record(path)
    assert np.array_equal(table(cached), table(fresh))
    assert [(p.start_ms, p.period_ms) for p in cached] == [(p.start_ms, p.period_ms) for p in fresh]


@pytest.mark.parametrize("name", sorted(SHIPPED_RECORDS))
def test_shipped_record_is_what_its_arguments_simulate(name):
    args = dict(SHIPPED_RECORDS[name].simulate_args)
    hours = args.pop("hours")
    shipped = shipped_record(name)
    assert {len(p.values) for p in shipped} == {hours * 20}
    assert shipped["TEP.REACTOR_PRESSURE"].start_ms == parse_time(args["start"])
    # The run is causal: its first two hours are a two-hour run with the same arguments.
    # Bit-equal on the machine that made the file; another compiler's rounding of the C kernel
    # may move the last digit, while wrong arguments (another seed) differ by whole noise levels.
    prefix = table(simulate(2.0, **args, cache=False))
    relative = np.abs(table(shipped)[: len(prefix)] - prefix) / np.maximum(np.abs(prefix), 1e-3)
    assert relative.max() < 1e-4
    with gzip.open(record_path(name), "rt") as fh:
        assert fh.readline().startswith("# {")


def test_drift_record_states_its_onset():
    record = SHIPPED_RECORDS["kinetics_drift"]
    onset = dict(record.simulate_args["disturbances"])["idv_13"]
    assert f"hour {onset:g}" in record.description and 12 < onset < record.hours
    with gzip.open(record_path("kinetics_drift"), "rt") as fh:
        assert ["idv_13", onset] in json.loads(fh.readline()[2:])["disturbances"]


@pytest.mark.parametrize(
    "kwargs, error, needle",
    [
        ({"disturbances": [("idv_29", 0)]}, ValueError, "unknown disturbance"),
        ({"disturbances": [("idv_8", 0)]}, ValueError, "unknown disturbance"),
        ({"disturbances": [("idv_08", -1)]}, ValueError, ">= 0"),
        ({"disturbances": [("idv_08", float("nan"))]}, ValueError, ">= 0"),
        ({"disturbances": [("idv_08", 0), ("idv_08", 3)]}, ValueError, "more than once"),
        ({"disturbances": ["idv_08"]}, ValueError, "pair"),
        ({"period_s": 100}, ValueError, "multiple of the control interval"),
        ({"period_s": 0}, ValueError, "multiple"),
        ({"period_s": 180.0}, TypeError, "whole number"),
        ({"hours": 0.01}, ValueError, "whole number of 180 s samples"),
        ({"hours": 0}, ValueError, "positive"),
        ({"seed": 1.5}, TypeError, "integer"),
        ({"start": "2026-3-2 00:00:00"}, ValueError, "YYYY-MM-DD"),
    ],
)
def test_bad_arguments_are_refused_before_simulating(kwargs, error, needle, counted_runs):
    with pytest.raises(error, match=needle):
        simulate(**{"hours": 1.0, "cache": False, **kwargs})
    assert counted_runs == []


@pytest.mark.parametrize(
    "text, pair",
    [("idv_13@30", ("idv_13", 30.0)), ("idv_08", ("idv_08", 0.0)), ("idv_01@0.5", ("idv_01", 0.5))],
)
def test_command_line_disturbances(text, pair):
    assert generator.parse_disturbance(text) == pair


@pytest.mark.parametrize("text", ["idv_13@", "idv_13@x", "idv_30@1", "13@1"])
def test_bad_command_line_disturbances(text):
    with pytest.raises(ValueError):
        generator.parse_disturbance(text)


def test_a_shipped_record_is_read_once_and_every_caller_gets_its_own_copy():
    first = shipped_record("normal")
    first["TEP.PURGE_FLOW"].values[:] = -1.0
    second = shipped_record("normal")
    assert np.array_equal(table(second), table(generator.read_record(record_path("normal"))))
    assert second.names == first.names and second is not first
