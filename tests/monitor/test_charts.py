"""Control limits and the alarm rule on made-up window series with known statistics."""

import math

import numpy as np
import pytest

from corvane_kit.monitor.charts import ChartSettings, baseline_limits, run_charts, sensor_status

SETTINGS = ChartSettings()


def status_of(states, limits):
    """The status the residual charts' states alone give."""
    return sensor_status(
        {"residual": [None if st is None else st.alarm for st in states]}, limits is not None
    )


# Ten baseline windows with bias mean 0 and standard deviation exactly 1 (alternating +-sqrt(0.9)),
# RMSE mean 1 and standard deviation exactly 0.1: the limits come out as round numbers.
BASE_BIAS = [math.sqrt(0.9) * (-1) ** i for i in range(10)]
BASE_RMSE = [1 + 0.1 * math.sqrt(0.9) * (-1) ** i for i in range(10)]


@pytest.fixture
def limits():
    return baseline_limits(BASE_BIAS, BASE_RMSE, SETTINGS)


def first_alarm(bias, rmse, limits, settings=SETTINGS):
    states = run_charts(bias, rmse, limits, settings)
    return next((i for i, s in enumerate(states) if s is not None and s.alarm), None)


def test_limits_are_the_stated_statistics(limits):
    # EWMA(0.2) limits: 3 * sd * sqrt(0.2 / 1.8) = 1; RMSE limit: 1 + 3 * 0.1.
    assert (limits.bias_mean, limits.bias_sd) == pytest.approx((0, 1))
    assert (limits.ewma_low, limits.ewma_high) == pytest.approx((-1, 1))
    assert limits.rmse_high == pytest.approx(1.3)
    assert limits.baseline_windows == 10


def test_too_few_baseline_windows_give_no_limits():
    assert baseline_limits([0.1, 0.2, float("nan")] * 2, [1.0] * 6, SETTINGS) is None
    assert status_of([], None).status == "no baseline"


def test_in_control_noise_rarely_alarms(limits):
    # 100-window series drawn from the baseline's own distribution (an in-control process): the
    # run length to a false alarm is about 1 700 windows, so few such series alarm at all; a
    # one-window rule on the same data alarms in about a third of them.
    one_window = ChartSettings(alarm_m=1, alarm_n=1)
    alarmed = quick = 0
    for seed in range(50):
        rng = np.random.default_rng(seed)
        bias, rmse = rng.normal(0, 1, 100), rng.normal(1, 0.1, 100)
        alarmed += first_alarm(bias, rmse, limits) is not None
        quick += first_alarm(bias, rmse, limits, one_window) is not None
    assert alarmed <= 5
    assert quick >= 10


@pytest.mark.parametrize(
    "bias, rmse",
    [
        (50.0, 1.0),  # one wild bias: clipped to 4 sd, the EWMA reaches only 0.8
        (-50.0, 1.0),
        (0.0, 40.0),  # one wild RMSE: out once, the rule needs two of three
        (50.0, 40.0),
    ],
    ids=["bias-high", "bias-low", "rmse", "both"],
)
def test_one_noisy_window_raises_no_alarm(bias, rmse, limits):
    series_b = [0.0] * 10 + [bias] + [0.0] * 10
    series_r = [1.0] * 10 + [rmse] + [1.0] * 10
    states = run_charts(series_b, series_r, limits, SETTINGS)
    assert any(s.out for s in states) == (rmse > 1.3)
    assert first_alarm(series_b, series_r, limits) is None


@pytest.mark.parametrize(
    "shift, delay",
    [
        # Constant bias shift (in baseline sd) from window 5: the EWMA 0.2 * shift * (1 - 0.8^n) passes
        # the limit 1 at the n-th shifted window, the alarm follows at the second window out.
        (3.0, 2),
        (-3.0, 2),
        (2.0, 4),
        (1.5, 5),
        (10.0, 2),
    ],
)
def test_a_bias_shift_alarms_after_a_known_number_of_windows(shift, delay, limits):
    bias = [0.0] * 5 + [shift] * 20
    assert first_alarm(bias, [1.0] * 25, limits) == 5 + delay


@pytest.mark.parametrize(
    "rmse_tail, expected",
    [
        ([1.5, 1.5, 1.5], 1),  # second window over the limit
        ([1.5, 1.0, 1.5], 2),  # two of three
        ([1.5, 1.0, 1.0, 1.5], None),  # two out, but never two in the last three
        ([1.29, 1.29, 1.29], None),  # just inside the limit
    ],
)
def test_rmse_rule_two_of_three(rmse_tail, expected, limits):
    rmse = [1.0] * 4 + rmse_tail
    got = first_alarm([0.0] * len(rmse), rmse, limits)
    assert got == (None if expected is None else 4 + expected)


def test_failed_windows_are_skipped_not_counted(limits):
    rmse = [1.0, 1.5, None, float("nan"), 1.5, 1.0, 1.0]
    bias = [0.0, 0.0, None, 0.0, 0.0, 0.0, 0.0]
    states = run_charts(bias, rmse, limits, SETTINGS)
    assert states[2] is None and states[3] is None
    assert states[4].alarm and states[5].alarm  # 1 and 4 are neighbours among evaluated windows
    status = status_of(states, limits)
    assert (status.status, status.first_alarm, status.last) == ("ok", 4, 6)


def test_status_follows_the_last_evaluated_window(limits):
    states = run_charts([0.0, 0.0, 0.0], [1.0, 2.0, 2.0], limits, SETTINGS)
    assert status_of([*states, None], limits).status == "alarm"
    assert status_of([None, None], limits).status == "no data"


def test_settings_change_the_rule(limits):
    strict = ChartSettings(alarm_m=1, alarm_n=1)
    assert first_alarm([0.0] * 3, [1.0, 1.5, 1.0], limits, strict) == 1
    wide = ChartSettings(rmse_k=10.0)
    assert (
        first_alarm([0.0] * 4, [1.0, 1.5, 1.5, 1.5], baseline_limits(BASE_BIAS, BASE_RMSE, wide), wide)
        is None
    )


@pytest.mark.parametrize(
    "raw, message",
    [
        ({"ewma_lambda": 0.0}, "ewma_lambda"),
        ({"ewma_lambda": 1.5}, "ewma_lambda"),
        ({"alarm_m": 3, "alarm_n": 2}, "alarm_m"),
        ({"min_baseline": 1}, "min_baseline"),
        ({"rmse_k": -1.0}, "rmse_k must be a number from 0 to 100"),
        ({"rmse_k": 0}, "positive"),
        ({"alarm_m": 1.5}, "whole number"),
        ({"rmse_k": "3"}, "must be a number"),
        ({"clip": 6.0}, "carry the EWMA"),
        ({"k": 1}, "unknown key"),
        # Values TOML can carry that no chart can use: each refused with its key named.
        ({"rmse_k": float("nan")}, "rmse_k must be a number"),
        ({"ewma_l": float("inf")}, "ewma_l must be a number"),
        ({"alarm_n": 2**63 - 1}, "alarm_n must be a whole number from 1 to 1000"),
        ({"min_baseline": 10**9}, "min_baseline must be a whole number"),
        ({"input_alone": 0.5}, "input_alone must be 0"),
        ({"input_alone": float("nan")}, "input_alone"),
        ({"range_alone": 2}, "range_alone must be a whole number from 0 to 1"),
        ({"range_alone": 0.5}, "range_alone must be a whole number"),
    ],
)
def test_bad_settings(raw, message):
    with pytest.raises(ValueError, match=message):
        ChartSettings.from_mapping(raw)


def test_settings_read_from_a_table():
    s = ChartSettings.from_mapping({"rmse_k": 2, "alarm_m": 3, "alarm_n": 4})
    assert (s.rmse_k, s.alarm_m, s.alarm_n, s.ewma_lambda) == (2.0, 3, 4, 0.2)


@pytest.mark.parametrize(
    "alone, t2, expected",
    [
        (0.0, [1, 9, 1, 1], [False] * 4),  # one window far out waits for the 2-of-3 rule
        (3.0, [1, 9, 1, 1], [False, True, False, False]),  # unless it is far enough to alarm alone
        (3.0, [1, 2.9, 1, 1], [False] * 4),  # just short of it: no alarm
        (3.0, [1, 2, 2, 1], [False, False, True, True]),  # the m-of-n rule holds as before
    ],
)
def test_an_input_window_far_beyond_its_limit_alarms_alone(alone, t2, expected):
    from corvane_kit.monitor.charts import input_states

    states = input_states(t2, [1.0] * 4, [0.5] * 4, [1.0] * 4, ChartSettings(input_alone=alone))
    assert [s.alarm for s in states] == expected
