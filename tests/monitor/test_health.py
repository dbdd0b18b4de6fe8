"""Input validity: the data check of a window, the PCA of normal operation and its limits, the
input figures and contributors, the alarm kinds and episodes of an assessment, and the fleet keys
that name normal data."""

import math

import numpy as np
import pytest

from corvane_kit.monitor import charts, health, pca
from corvane_kit.monitor.assessment import assess
from corvane_kit.monitor.fleet import FleetError, parse_fleet
from corvane_kit.monitor.window_data import WindowData, no_data_reason
from corvane_kit.vocabulary import format_time, parse_time
from monitor_helpers import fleet_text, sensor_block

POINTS = ("IN.A", "IN.B", "AN.Y")


def window(rows, expected=None):
    values = np.array(rows, dtype=float).reshape(-1, len(POINTS))
    return WindowData(POINTS, values, expected if expected is not None else len(values))


def good_rows(n=20):
    return [[i, 2 * i, 10 + (i % 3)] for i in range(n)]


@pytest.mark.parametrize(
    "data, reason",
    [
        (window(good_rows()), None),
        (window([]), "no samples"),  # a span beyond the record
        (window([[np.nan] * 3] * 20), "no samples"),  # every point null
        (window(good_rows(12) + [[np.nan] * 3] * 8), "8 of 20 samples missing"),  # a trip mid-window
        (
            window([r if i != 5 else [r[0], np.nan, r[2]] for i, r in enumerate(good_rows())]),
            "IN.B: 1",
        ),  # one null input sample
        (window(good_rows(10), expected=40), "only 10 samples"),
        (window([[i, i, 7.5] for i in range(20)]), "AN.Y never changed"),  # a frozen analyzer
    ],
)
def test_no_data_reasons(data, reason):
    got = no_data_reason(data, "AN.Y")
    if reason is None:
        assert got is None
    else:
        assert got is not None and reason in got


def correlated(n, rng, shift=None, stuck=True):
    """Six inputs driven by two hidden factors (plus noise) and a valve held at its stop."""
    f = rng.normal(size=(n, 2))
    x = np.column_stack([f[:, 0], f[:, 0] + f[:, 1], f[:, 1], -f[:, 0], 2 * f[:, 1], f[:, 0] - f[:, 1]])
    x = x + 0.1 * rng.normal(size=x.shape)
    if shift is not None:
        x[:, shift] += 1.0
    return np.column_stack([x, np.zeros(n) if stuck else rng.normal(size=n)])


TAGS = [f"T{i}" for i in range(7)]


@pytest.fixture(scope="module")
def normal_model():
    rng = np.random.default_rng(7)
    segments = [correlated(2000, rng) for _ in range(3)]
    model = pca.fit(TAGS, np.concatenate(segments), 0.95)
    t2_lim, q_lim, _n = health.window_limits(model, segments, 20, 0.995)
    return {
        "pca": model.to_dict(),
        "t2_limit": t2_lim,
        "q_limit": q_lim,
        "range_min": [-10.0] * 7,
        "range_max": [10.0] * 7,
    }


def test_pca_keeps_the_moving_inputs_and_survives_a_valve_at_its_stop(normal_model):
    m = pca.PcaModel.from_dict(normal_model["pca"])
    assert m.components == 2  # two hidden factors carry the variance
    t2, q, c_t2, c_q = pca.sample_statistics(m, correlated(50, np.random.default_rng(1)))
    assert np.isfinite(t2).all() and np.isfinite(q).all()
    # The complete decomposition adds up to the statistics themselves.
    assert np.allclose(c_t2.sum(axis=1), t2) and np.allclose(c_q.sum(axis=1), q)
    with pytest.raises(ValueError, match="do not vary"):
        pca.fit(TAGS, np.ones((100, 7)))


def test_limits_hold_on_fresh_normal_windows(normal_model):
    rng = np.random.default_rng(99)
    out = []
    for _ in range(400):
        f = health.input_figures(normal_model, correlated(20, rng))
        out.append(f["t2"] > f["t2_limit"] or f["q"] > f["q_limit"])
    # Two limits at 99.5 % each: about 1 % of normal windows out, never a large share.
    assert np.mean(out) < 0.03


@pytest.mark.parametrize("tag", [1, 4, 5])
def test_an_input_shift_is_named_by_its_contributor(normal_model, tag):
    rng = np.random.default_rng(tag)
    f = health.input_figures(normal_model, correlated(20, rng, shift=tag))
    assert f["q"] > f["q_limit"]  # off the normal correlation: Q sees it
    assert f["contributors"].split(";")[0] == f"T{tag}"
    assert len(f["contributors"].split(";")) == 3


def test_contributions_are_what_reconstructing_each_input_takes_off_the_combined_index(normal_model):
    from scipy.optimize import minimize_scalar

    m = pca.PcaModel.from_dict(normal_model["pca"])
    t2_lim, q_lim = normal_model["t2_limit"], normal_model["q_limit"]
    x = correlated(5, np.random.default_rng(4), shift=2)

    def phi(rows):
        t2, q, _, _ = pca.sample_statistics(m, rows)
        return t2 / t2_lim + q / q_lim

    got = pca.reconstruction_contributions(m, x, t2_lim, q_lim)
    for j in range(len(TAGS)):
        drops = []
        for row in x:

            def moved(f, row=row, j=j):
                r = row.copy()
                r[j] -= f
                return phi(r[None, :])[0]

            drops.append(phi(row[None, :])[0] - minimize_scalar(moved).fun)
        assert got[j] == pytest.approx(np.mean(drops), rel=1e-4, abs=1e-9)
    assert int(np.argmax(got)) == 2


def test_share_outside_the_training_range_and_the_input_furthest_out(normal_model):
    x = correlated(20, np.random.default_rng(3))
    x[:5, 2] = 12.0  # 0.1 training ranges above the largest value
    x[:2, 3] = -11.0  # 0.05 below the smallest
    f = health.input_figures(normal_model, x)
    assert f["out_of_range"] == pytest.approx(5 / 20)
    assert f["furthest"] == f["beyond_normal"] == "T2 0.10"
    quiet = health.input_figures(normal_model, correlated(20, np.random.default_rng(4)))
    assert quiet["furthest"] == quiet["beyond_normal"] == ""
    # Normal data that reached 12.5 on T2: the range test reads T3, the figure still T2.
    reached = {**normal_model, "normal_min": [-10.0] * 7, "normal_max": [10.0, 10.0, 12.5] + [10.0] * 4}
    f = health.input_figures(reached, x)
    assert (f["furthest"], f["beyond_normal"], f["out_of_range"]) == ("T2 0.10", "T3 0.05", 5 / 20)


def test_limits_from_pooled_normal_records_hold_on_another_seed():
    """Shipped TEP normal records pooled (seeds 1, 11-13): the normal part of another seed's run
    (hours 12-48 of kinetics_drift, seed 2) stays below the window limits."""
    from corvane_kit import tep

    s = tep.soft_sensor("feed_A")
    segments = [
        seg
        for name in ("normal", "normal_seed11", "normal_seed12", "normal_seed13")
        for seg in health._record_rows(f"tep:{name}", list(s.inputs), 180_000)
    ]
    model = pca.fit(list(s.inputs), np.concatenate(segments), 0.9)
    t2_lim, q_lim, _ = health.window_limits(model, segments, 40, 0.995)
    plant = tep.shipped_record("kinetics_drift")
    x = np.column_stack([plant[t].values for t in s.inputs])[12 * 20 : 48 * 20]
    t2, q, _, _ = pca.sample_statistics(model, x)
    out = (pca.sliding_means(t2, 40)[::40] > t2_lim) | (pca.sliding_means(q, 40)[::40] > q_lim)
    assert len(out) == 18 and out.sum() <= 1


# -- alarm kinds and episodes ------------------------------------------------------------------

SETTINGS = charts.ChartSettings()


@pytest.mark.parametrize(
    "flags, expected",
    [
        ([False, True, True, False, True], [(1, 2), (4, 4)]),
        ([True, None, True, False], [(0, 2)]),  # a window without figures does not end a run
        ([None, False, None], []),
        ([True, True], [(0, 1)]),
    ],
)
def test_episodes(flags, expected):
    assert charts.episodes(flags) == expected


def rows_of(sensor, n, *, base=6, t2=None, rmse=None, status=None, contributors="T1;T2;T3"):
    """n 4-hour windows from the sensor's baseline start: quiet figures unless overridden."""
    rows = []
    rng = np.random.default_rng(0)
    for i in range(n):
        a = sensor.baseline[0] + i * sensor.step_ms
        r = {
            "sensor": sensor.name,
            "start": format_time(a),
            "end": format_time(a + sensor.window_ms),
            "route": "cleaning",
            "samples": "48",
            "spe": "0.1",
            "rmse": str(1.0 + 0.1 * rng.normal()),
            "bias": str(0.05 * rng.normal()),
            "mae": "0.5",
            "r2": "0.5",
            "status": "ok",
            "error": "",
            "alarm_kind": "",
            "out_of_range": "0",
            "t2": "1.0",
            "t2_limit": "5.0",
            "q": "1.0",
            "q_limit": "5.0",
            "contributors": contributors,
            "furthest": "",
        }
        if t2 and i in t2:
            r["t2"] = str(t2[i])
        if rmse and i in rmse:
            r["rmse"] = str(rmse[i])
        if status and i in status:
            r.update(
                {k: "" for k in ("rmse", "bias", "t2", "q", "t2_limit", "q_limit", "contributors")},
                status=status[i],
                error="why",
            )
        rows.append(r)
    return rows


@pytest.fixture(scope="module")
def sensor():
    # Baseline: 6 windows, of which 5 make limits.
    block = sensor_block("c4") + "[sensor.monitor]\nmin_baseline = 5\n"
    return parse_fleet(fleet_text(block)).sensors[0]


def test_two_kinds_of_alarm_with_their_episodes(sensor):
    rows = rows_of(sensor, 16, t2={8: 9, 9: 9, 10: 9}, rmse={12: 9, 13: 9, 14: 9, 15: 9})
    a = assess(sensor, rows)
    kinds = [r["alarm_kind"] for r in a.rows]
    # Two of the last three windows out make the alarm: it starts at the second out window and
    # lasts one window past the last.
    assert kinds[8:13] == ["", "inputs", "inputs", "inputs", ""] and kinds[13:16] == ["residual"] * 3
    assert [(e.kind, e.first, e.last) for e in a.episodes] == [("inputs", 9, 11), ("residual", 13, 15)]
    assert a.episodes[0].contributors == ("T1", "T2", "T3")
    assert (a.status.status, a.status.kind, a.status.since) == ("alarm", "residual", 13)
    assert a.rows[a.status.first_alarm]["start"] == a.episodes[0].start == a.rows[9]["start"]
    assert all(r["status"] == ("alarm" if k else "ok") for r, k in zip(a.rows, kinds, strict=True))


@pytest.mark.parametrize(
    "furthest, beyond_normal, monitor, episode",
    [
        ("V7 0.70", None, "", (7, 9)),  # past 0.3 ranges: the first such window alarms
        ("V7 0.70", "V7 0.40", "", (7, 9)),
        ("V7 0.70", "", "", None),  # the normal data reached it: no extrapolation news
        ("V7 0.30", None, "", None),  # at the default 0.3: inside what the chart allows
        ("V7 0.70", None, "range_out = 0\n", None),
        ("V7 0.70", None, "range_out = 0.8\n", None),
        ("V7 0.70", None, "range_alone = 0\n", (8, 9)),  # then two of three windows make the alarm
    ],
)
def test_an_input_beyond_the_training_range_alarms_and_is_named_first(
    furthest, beyond_normal, monitor, episode
):
    # T² and Q stay quiet: only the input outside the range the network was trained on tells.
    block = sensor_block("c4") + "[sensor.monitor]\nmin_baseline = 5\n" + monitor
    s = parse_fleet(fleet_text(block)).sensors[0]
    rows = rows_of(s, 12)
    for i in (7, 8):
        rows[i]["furthest"] = furthest
        if beyond_normal is not None:  # rows of older runs have no such column
            rows[i]["beyond_normal"] = beyond_normal
    rows[9]["furthest"] = "V8 0.10"
    a = assess(s, rows)
    episodes = [(e.kind, e.first, e.last) for e in a.episodes]
    assert episodes == ([("inputs", *episode)] if episode else [])
    if episode:
        assert a.episodes[0].contributors == ("V7", "T1", "T2")
        assert a.input_states[7].range_out and not a.input_states[7].t2_out


@pytest.mark.parametrize(
    "t2, rmse, kind, since",
    [
        # A residual episode, an inputs episode beside its end, a residual episode again: the
        # alarm runs from the present episode's start, not from the first one's.
        ({7: 9, 8: 9, 9: 9, 10: 9}, {6: 9, 7: 9, 10: 9, 11: 9, 12: 9, 13: 9}, "residual", 11),
        # Both alarming now: the earlier of the two present episodes.
        ({8: 9, 9: 9, 10: 9, 11: 9, 12: 9, 13: 9}, {10: 9, 11: 9, 12: 9, 13: 9}, "residual+inputs", 9),
        ({}, {9: 9, 10: 9, 11: 9, 12: 9, 13: 9}, "residual", 10),
    ],
)
def test_in_alarm_since_the_present_episodes_start(sensor, t2, rmse, kind, since):
    from corvane_kit.monitor.summaries import summary_of

    a = assess(sensor, rows_of(sensor, 14, t2=t2, rmse=rmse))
    assert (a.status.status, a.status.kind, a.status.since) == ("alarm", kind, since)
    present = [e for e in a.episodes if e.until is None]
    assert a.status.since == min(e.first for e in present)
    # The kept state (what the pages read) says the same.
    assert summary_of(a).since == a.rows[since]["start"]


@pytest.mark.parametrize(
    "contributors, moved, cell",
    [
        # The inputs most often first among the episode's windows' contributors.
        (
            {i: "T5;T2;T1" if i % 2 else "T5;T1;T2" for i in range(12, 17)},
            ("T5", "T2", "T1"),
            "moved most: T5, T2, T1",
        ),
        # No input figures in its windows: the cell says why, it is never empty.
        ({i: "" for i in range(20)}, (), "none named: its windows carry no input figures"),
    ],
)
def test_a_residual_episode_names_the_inputs_that_moved_most(sensor, contributors, moved, cell):
    from corvane_kit.monitor.report_view import sensor_view
    from corvane_kit.monitor.summaries import summary_of

    rows = rows_of(sensor, 20, rmse={12: 9, 13: 9, 14: 9, 15: 9})
    for i, tags in contributors.items():
        rows[i]["contributors"] = tags
    for n in (16, 20):  # the episode open (windows 13 to 15), then closed (13 to 16)
        a = assess(sensor, rows[:n])
        (ep,) = a.episodes
        assert (ep.kind, ep.moved, ep.contributors, ep.until is None) == ("residual", moved, (), n == 16)
        # The kept state names the same: the page reads it.
        (shown,) = sensor_view(summary_of(a)).episodes
        assert shown.contributors.startswith(cell)


def test_a_sensor_that_recovered_says_since_when(sensor):
    a = assess(sensor, rows_of(sensor, 14, t2={7: 9, 8: 9}))
    assert (a.status.status, a.status.since) == ("ok", 10)
    assert len(a.episodes) == 1 and a.alarm_windows("inputs") == 2


def test_alarms_inside_the_baseline_are_set_apart(sensor):
    a = assess(sensor, rows_of(sensor, 10, t2={1: 9, 2: 9}))
    assert a.episodes[0].in_baseline and a.status.first_alarm is None


def test_no_data_windows_take_no_part(sensor):
    rows = rows_of(sensor, 12, status={2: "no-data", 9: "no-data", 10: "no-data", 11: "no-data"})
    a = assess(sensor, rows)
    assert a.limits.baseline_windows == 5  # the baseline's no-data window is left out
    assert [r["alarm_kind"] for r in a.rows if r["status"] == "no-data"] == [""] * 4
    assert a.count("no-data") == 4 and not a.episodes
    assert (a.status.status, a.status.since) == ("no-data", 9)
    assert all(st is None for st, r in zip(a.states, a.rows, strict=True) if r["status"] == "no-data")


# -- fleet keys --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "extra, message",
    [
        ('normal = ["tep:nope"]', "no shipped TEP record 'nope'"),
        ('normal = [["2026-01-01 00:00:00", "later"]]', "normal period"),
        ('normal = [["2026-01-02 00:00:00", "2026-01-01 00:00:00"]]', "ends before it starts"),
        ("normal = [3]", "normal entry 3"),
        ('normal = "tep:normal"', "normal must be a list"),
        ('normal = [["2026-01-01 00:00:00", "2999-01-01 00:00:00"]]', "name shorter periods"),
        ('normal = ["tep:' + "x" * 500 + '"]', "normal entry"),
        ("input_confidence = nan", "input_confidence must be a number above 0.5 and below 1"),
        ("input_confidence = 1.0", "input_confidence"),
        ("input_variance = 0", "input_variance"),
        ("sample_alarms = 1", "sample_alarms must be true or false, not 1"),
        ('sample_alarms = "yes"', "sample_alarms must be true or false"),
    ],
)
def test_normal_data_keys_are_checked(extra, message):
    with pytest.raises(FleetError) as e:
        parse_fleet(fleet_text(sensor_block("c4") + extra + "\n"))
    assert any(message in p and "sensor 1 (c4)" in p for p in e.value.problems), e.value.problems


def test_normal_data_keys_are_read_and_change_the_fingerprint():
    plain = parse_fleet(fleet_text(sensor_block("c4"))).sensors[0]
    named = parse_fleet(
        fleet_text(
            sensor_block(
                "c4",
                normal='["tep:normal", ["2026-01-01 00:00:00", "2026-01-02 00:00:00"]]',
                input_confidence="0.99",
                sample_alarms="true",
            )
        )
    ).sensors[0]
    assert named.inputs.normal == (
        "tep:normal",
        (parse_time("2026-01-01 00:00:00"), parse_time("2026-01-02 00:00:00")),
    )
    assert named.inputs.confidence == 0.99 and not math.isclose(plain.inputs.confidence, 0.99)
    assert (plain.inputs.samples, named.inputs.samples) == (False, True)
    assert plain.fingerprint() != named.fingerprint()
