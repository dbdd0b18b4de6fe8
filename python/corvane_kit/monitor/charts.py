"""Control charts for one soft sensor's window series: limits from the baseline, out-of-limit
tests, the alarm rule and the sensor's status.

Two charts watch every window:

* Bias (mean of prediction minus measurement over the window): an EWMA chart,
  z_t = lam * b_t + (1 - lam) * z_{t-1}, z_0 = mu_b, with limits
  mu_b +- L * sd_b * sqrt(lam / (2 - lam)) (the asymptotic EWMA limits); mu_b and sd_b are the
  mean and standard deviation of the baseline windows' bias. Each bias enters the EWMA clipped to
  mu_b +- clip * sd_b, so one wild window cannot carry the average out on its own
  (lam * clip < L * sqrt(lam / (2 - lam)) is required).
* RMSE: a one-sided Shewhart limit, mean + k * sd of the baseline windows' RMSE.

A window is out when its RMSE is over the limit or the EWMA is outside its limits. The sensor is
in alarm at a window when at least m of the last n evaluated windows (failed ones skipped) are
out, so a single noisy window never raises an alarm.
"""
from __future__ import annotations

import math
from dataclasses import dataclass, fields

import numpy as np


@dataclass(frozen=True)
class ChartSettings:
    ewma_lambda: float = 0.2
    ewma_l: float = 3.0
    clip: float = 4.0
    rmse_k: float = 3.0
    alarm_m: int = 2
    alarm_n: int = 3
    min_baseline: int = 6

    @classmethod
    def from_mapping(cls, raw) -> "ChartSettings":
        if not isinstance(raw, dict):
            raise ValueError("must be a table")
        known = {f.name: f for f in fields(cls)}
        unknown = sorted(set(raw) - set(known))
        if unknown:
            raise ValueError(f"unknown key(s) {', '.join(map(repr, unknown))}")
        values = {}
        for name, value in raw.items():
            want_int = known[name].type in ("int", int)
            if isinstance(value, bool) or not isinstance(value, int if want_int else (int, float)):
                raise ValueError(f"{name} must be a {'whole ' if want_int else ''}number")
            values[name] = value if want_int else float(value)
        s = cls(**values)
        if not 0 < s.ewma_lambda <= 1:
            raise ValueError("ewma_lambda must be in (0, 1]")
        if min(s.ewma_l, s.clip, s.rmse_k) <= 0:
            raise ValueError("ewma_l, clip and rmse_k must be positive")
        if not 1 <= s.alarm_m <= s.alarm_n:
            raise ValueError("alarm_m must be between 1 and alarm_n")
        if s.min_baseline < 2:
            raise ValueError("min_baseline must be at least 2")
        if s.ewma_lambda * s.clip >= s.ewma_l * s.ewma_width():
            raise ValueError("ewma_lambda * clip must stay below ewma_l * sqrt(lam / (2 - lam)), "
                             "or one window can carry the EWMA out")
        return s

    def ewma_width(self) -> float:
        return math.sqrt(self.ewma_lambda / (2 - self.ewma_lambda))


@dataclass(frozen=True)
class Limits:
    bias_mean: float
    bias_sd: float
    ewma_low: float
    ewma_high: float
    rmse_mean: float
    rmse_sd: float
    rmse_high: float
    baseline_windows: int


def _sd(values: np.ndarray) -> float:
    sd = float(np.std(values, ddof=1)) if len(values) > 1 else 0.0
    # A baseline without spread would make every later window "out"; keep a small floor.
    return max(sd, 1e-9, 1e-6 * float(np.mean(np.abs(values))))


def baseline_limits(bias, rmse, settings: ChartSettings) -> Limits | None:
    """Limits from the baseline windows' bias and RMSE; None when there are too few."""
    bias, rmse = np.asarray(bias, dtype=float), np.asarray(rmse, dtype=float)
    keep = np.isfinite(bias) & np.isfinite(rmse)
    bias, rmse = bias[keep], rmse[keep]
    if len(bias) < settings.min_baseline:
        return None
    mu_b, sd_b = float(np.mean(bias)), _sd(bias)
    half = settings.ewma_l * sd_b * settings.ewma_width()
    mu_r, sd_r = float(np.mean(rmse)), _sd(rmse)
    return Limits(mu_b, sd_b, mu_b - half, mu_b + half, mu_r, sd_r, mu_r + settings.rmse_k * sd_r,
                  len(bias))


@dataclass(frozen=True)
class WindowState:
    ewma: float
    rmse_out: bool
    bias_out: bool
    alarm: bool

    @property
    def out(self) -> bool:
        return self.rmse_out or self.bias_out


def run_charts(bias, rmse, limits: Limits, settings: ChartSettings) -> list[WindowState | None]:
    """Chart states of a time-ordered window series; None where a window has no figures."""
    lam = settings.ewma_lambda
    lo_clip = limits.bias_mean - settings.clip * limits.bias_sd
    hi_clip = limits.bias_mean + settings.clip * limits.bias_sd
    z = limits.bias_mean
    recent: list[bool] = []
    states: list[WindowState | None] = []
    for b, r in zip(bias, rmse):
        if b is None or r is None or not (math.isfinite(b) and math.isfinite(r)):
            states.append(None)
            continue
        z = lam * min(max(b, lo_clip), hi_clip) + (1 - lam) * z
        rmse_out = r > limits.rmse_high
        bias_out = not limits.ewma_low <= z <= limits.ewma_high
        recent = (recent + [rmse_out or bias_out])[-settings.alarm_n:]
        states.append(WindowState(z, rmse_out, bias_out, sum(recent) >= settings.alarm_m))
    return states


@dataclass(frozen=True)
class SensorStatus:
    status: str            # "alarm", "ok", "no baseline" or "no data"
    first_alarm: int | None  # index of the first window in alarm
    last: int | None         # index of the last window with figures


def sensor_status(states: list[WindowState | None], limits: Limits | None) -> SensorStatus:
    if limits is None:
        return SensorStatus("no baseline", None, None)
    evaluated = [i for i, s in enumerate(states) if s is not None]
    if not evaluated:
        return SensorStatus("no data", None, None)
    first = next((i for i in evaluated if states[i].alarm), None)
    last = evaluated[-1]
    return SensorStatus("alarm" if states[last].alarm else "ok", first, last)
