"""Sample-level input alarms: the run rule, the sample limits from normal data, and the first
alarm of a window with what raised it and the inputs behind it."""

import numpy as np
import pytest

from corvane_kit.monitor import pca, sample_alarms

TAGS = [f"T{i}" for i in range(5)]


def correlated(n, rng):
    """Five inputs driven by two hidden factors, plus noise."""
    f = rng.normal(size=(n, 2))
    x = np.column_stack([f[:, 0], f[:, 0] + f[:, 1], f[:, 1], -f[:, 0], f[:, 0] - f[:, 1]])
    return x + 0.1 * rng.normal(size=x.shape)


@pytest.fixture(scope="module")
def model():
    rng = np.random.default_rng(11)
    segments = [correlated(3000, rng) for _ in range(2)]
    p = pca.fit(TAGS, np.concatenate(segments), 0.95)
    (limits,) = sample_alarms.sample_limits(p, segments, [0.999]).values()
    return {
        "pca": p.to_dict(),
        "t2_sample_limit": limits[0],
        "q_sample_limit": limits[1],
        "range_min": [-5.0] * 5,
        "range_max": [5.0] * 5,
        "normal_min": [-6.0] * 5,
        "normal_max": [6.0] * 5,
    }


@pytest.mark.parametrize(
    "out, run, starts, alarmed",
    [
        ("-TTT-TT", 1, [1, 5], "-TTT-TT"),
        ("-TTT-TT", 2, [2, 6], "--TT--T"),
        ("-TTT-TT", 3, [3], "---T---"),
        ("-TTT-TT", 4, [], "-------"),
        ("TTTTTT", 2, [1], "-TTTTT"),  # one long run raises one alarm
        ("T-T-T-T", 2, [], "-------"),  # scattered samples never make a run
        ("", 2, [], ""),
    ],
)
def test_run_rule(out, run, starts, alarmed):
    flags = np.array([c == "T" for c in out], dtype=bool)
    assert sample_alarms.run_starts(flags, run).tolist() == starts
    assert "".join("T" if a else "-" for a in sample_alarms.in_alarm(flags, run)) == alarmed


def test_a_run_is_at_least_one_sample():
    with pytest.raises(ValueError, match="at least one sample"):
        sample_alarms.run_starts(np.ones(3, dtype=bool), 0)


def test_sample_limits_hold_on_fresh_normal_samples(model):
    p = pca.PcaModel.from_dict(model["pca"])
    t2, q, _, _ = pca.sample_statistics(p, correlated(20000, np.random.default_rng(12)))
    assert 0.0003 < np.mean(t2 > model["t2_sample_limit"]) < 0.003
    assert 0.0003 < np.mean(q > model["q_sample_limit"]) < 0.003


def fresh(n=40, seed=14):
    return correlated(n, np.random.default_rng(seed))


def broken_at(x, first, column=2, by=1.5):
    """From sample `first` on, input `column` leaves the others' correlation."""
    x = x.copy()
    x[first:, column] += by
    return x


@pytest.mark.parametrize(
    "change, run, sample, by, first_named",
    [
        (lambda x: x, 3, None, None, None),  # normal samples
        (lambda x: broken_at(x, 25), 3, 27, "q", "T2"),  # the correlation breaks at sample 25
        (lambda x: broken_at(x, 25), 1, 25, "q", "T2"),
        (lambda x: broken_at(x, 38), 3, None, None, None),  # two samples out: no run yet
        (
            lambda x: broken_at(x, 30, column=4, by=12.0),
            2,
            31,
            "t2+q+range",
            "T4",
        ),  # far past the normal reach
    ],
)
def test_first_alarm_of_a_window(model, change, run, sample, by, first_named):
    got = sample_alarms.first_alarm(model, change(fresh()), run, range_out=0.3)
    assert got["alarm_sample"] == sample
    if sample is None:
        assert "alarm_by" not in got
    else:
        assert got["alarm_by"] == by
        assert got["alarm_contributors"].split(";")[0] == first_named
        assert got["sample_out"] >= (40 - sample) / 40


def test_a_spike_of_one_sample_is_out_but_raises_no_alarm_at_a_run_of_two(model):
    x = fresh()
    x[20, 1] += 3.0
    got = sample_alarms.first_alarm(model, x, 2)
    assert got["sample_out"] > 0 and got["alarm_sample"] is None
    assert sample_alarms.first_alarm(model, x, 1)["alarm_sample"] == 20


@pytest.mark.parametrize(
    "missing, alarm_at",
    [
        (None, "2026-03-10 01:21:00"),  # sample 27 of a window from 00:00 completes the run
        (26, "2026-03-10 01:27:00"),  # a sample the historian has no value for breaks the run
    ],
)
def test_a_window_tells_when_its_inputs_alarm(model, missing, alarm_at):
    from corvane_kit.monitor import health
    from corvane_kit.monitor.window_data import WindowData

    x = broken_at(fresh(), 25)
    if missing is not None:
        x[missing, 1] = np.nan
    request = {
        "point": ",".join([*TAGS, "AN.Y"]),
        "type": ",".join(["0"] * len(TAGS) + ["1"]),
        "time": "2026-03-10 00:00:00,2026-03-10 02:00:00",
        "interval": "180000",
    }
    # The cleaning service's rows: at its own period, fewer than the historian's.
    cleaned = np.nan_to_num(x[::2])
    y = np.zeros(len(cleaned))
    result = {"CleanOrNot": True, "sampleData": [*cleaned.T.tolist(), y.tolist()], "errorData": [y.tolist()]}
    sensor_model = {**model, "t2_limit": 1e9, "q_limit": 1e9, "sample_run": 3, "sample_range_out": 0.3}
    raw = {}
    got = health.check_result(
        request,
        ("", "", 1.0, 1.0),
        result,
        sensor_model,
        fetch=lambda points: raw.setdefault("points", points) and WindowData(tuple(points), x, 40),
    )
    assert raw["points"] == TAGS
    assert got["inputs_alarm_at"] == alarm_at and got["alarm_by"] == "q"
    # The window's contributors name the inputs behind the samples' alarm.
    assert got["contributors"] == got["alarm_contributors"] != ""


# -- the samples' alarm in the assessment, its alerts and the status -----------------------------


def chart_rows(live):
    """A sensor's baseline windows (quiet) then `live` windows as (t2, alarm at, contributors):
    t2 None leaves the window without input figures (the limit is 9)."""
    from corvane_kit.monitor.fleet import parse_fleet
    from corvane_kit.platform import format_time
    from monitor_helpers import fleet_text

    sensor = parse_fleet(fleet_text()).sensors[0]
    base = [w for w in sensor.windows(*sensor.baseline)]
    spans = sensor.windows(sensor.baseline[0], base[-1][1] + len(live) * sensor.step_ms)
    rows = []
    for i, (a, b) in enumerate(spans):
        t2, at, named = live[i - len(base)] if i >= len(base) else (1.0, "", "")
        rows.append(
            {
                "sensor": sensor.name,
                "start": format_time(a),
                "end": format_time(b),
                "status": "ok",
                "bias": f"{0.01 * (i % 5 - 2):.3f}",
                "rmse": f"{0.2 + 0.01 * (i % 3):.3f}",
                "samples": "48",
                "alarm_kind": "",
                "contributors": named,
                "beyond_normal": "",
                "inputs_alarm_at": at,
                **({} if t2 is None else {"t2": str(t2), "t2_limit": "9", "q": "0.1", "q_limit": "2"}),
            }
        )
    return sensor, rows, len(base)


QUIET = (1.0, "", "")


@pytest.mark.parametrize(
    "live, kinds, left",
    [
        # The samples alarm on a window whose means stay under their limits: its inputs alarm.
        ([QUIET, (1.0, "@+17m", "T3;T1"), QUIET, QUIET], ["", "inputs", "", ""], "@+17m"),
        # One window's means over the limit: the m-of-n rule (2 of 3) waits for another.
        ([QUIET, (20.0, "", "T2"), QUIET, QUIET], ["", "", "", ""], None),
        ([QUIET, (20.0, "", "T2"), (20.0, "", "T2"), QUIET, QUIET], ["", "", "inputs", "inputs", ""], ""),
        # Both: the samples' time tells when the inputs left normal operation.
        ([(20.0, "", "T2"), (20.0, "@+5m", "T3"), QUIET, QUIET], ["", "inputs", "inputs", ""], "@+5m"),
        # A window without input figures has no verdict on its inputs.
        ([QUIET, (None, "@+17m", "T3"), QUIET], ["", "", ""], None),
    ],
)
def test_the_samples_alarm_raises_the_inputs_alarm_and_its_alert(live, kinds, left):
    from corvane_kit.monitor.alerts import alert_events
    from corvane_kit.monitor.assessment import assess
    from corvane_kit.monitor.cli import status_table
    from corvane_kit.monitor.summaries import summary_of
    from corvane_kit.platform import format_time, parse_time

    sensor, rows, n = chart_rows(live)
    for r in rows[n:]:  # "@+17m": 17 minutes into the window
        if r["inputs_alarm_at"]:
            r["inputs_alarm_at"] = format_time(
                parse_time(r["start"]) + int(r["inputs_alarm_at"][2:-1]) * 60_000
            )
    a = assess(sensor, rows)
    assert [r["alarm_kind"] for r in a.rows[n:]] == kinds
    starts = [a.rows[n + i] for i, k in enumerate(kinds) if k]
    alerts = [e for e in alert_events(a) if e["event"] == "start"]
    if left is None:
        assert alerts == []
        return
    (alert,) = alerts
    first = starts[0]
    at = first["inputs_alarm_at"] or None
    assert alert["inputs_left"] == at and alert["episode_start"] == first["start"]
    assert alert["message"].startswith(f"c4: inputs alarm since {at or first['start']} (")
    # The inputs named are those behind the samples' alarm where they alarmed.
    assert alert["contributors"][0] == first["contributors"].split(";")[0]
    # While the alarm lasts the status says when the inputs left normal operation.
    while_on = summary_of(assess(sensor, [dict(r) for r in rows[: n + kinds.index("inputs") + 1]]))
    assert while_on.status.status == "alarm" and while_on.inputs_left == at
    assert (f"(inputs out of normal operation since {at})" in status_table([while_on])[0]) == bool(at)
    assert summary_of(a).inputs_left is None  # over by the last window


@pytest.mark.parametrize(
    "write, window_ms, step_ms, samples",
    [
        # A live monitor judges every sample and tells within a step of 10 minutes.
        ("live", 7_200_000, 600_000, True),
        # The batch example's windows stay end to end, judged by their figures.
        ("tep", 7_200_000, 7_200_000, False),
    ],
)
def test_the_live_fleet_judges_samples_on_windows_that_step_by_minutes(
    tmp_path, write, window_ms, step_ms, samples
):
    from corvane_kit.monitor import examples
    from corvane_kit.monitor.fleet import load_fleet
    from corvane_kit.monitor.live_example import write_live_fleet

    if write == "live":
        path = write_live_fleet(tmp_path, "127.0.0.1", "127.0.0.1:1")
    else:
        path = examples.tep(tmp_path)[0]
    fleet = load_fleet(path)
    assert len(fleet.sensors) == 3
    for s in fleet.sensors:
        assert (s.window_ms, s.step_ms, s.inputs.samples) == (window_ms, step_ms, samples)
