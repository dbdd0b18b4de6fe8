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

Where the sensor names normal data beyond its baseline, the windows of that data (evaluated
through the sensor like any other window) are pooled with the baseline's for mu_b, sd_b and the
RMSE's mean and sd: one run's baseline does not hold the plant's slow wander. On a plant the bias
of neighbouring windows is correlated (a sensor's error wanders for hours), and the EWMA of such
windows spreads wider than sd_b * sqrt(lam / (2 - lam)); so with enough normal data the EWMA
limits are mu_b +- L times the EWMA's own spread over the normal window series where that is the
wider (`series_limits`, on by default).

A window is out when its RMSE is over the limit or the EWMA is outside its limits. The sensor is
in alarm at a window when at least m of the last n evaluated windows (failed ones skipped) are
out, so a single noisy window never raises an alarm. That is the `residual` alarm: the sensor
disagrees with its analyzer.

The `inputs` alarm watches what the sensor reads: a window is out when the T² or the Q of its
inputs (against a PCA of normal operation, see `health`) is above its limit, or when an input lies
more than `range_out` training ranges outside both the range the network was trained on and what
the normal data reached, and the same m-of-n rule makes the alarm; a window beyond the range alarms
on its own. It needs no analyzer value: a sensor reading inputs unlike those it was
trained on gives an answer that cannot be trusted.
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
    # An input window whose T² or Q is at least this many times its limit alarms on its own
    # (0: off, every input alarm waits for the m-of-n rule).
    input_alone: float = 0.0
    # An input window whose furthest input lies more than this many training ranges outside the
    # range the network was trained on, and outside all the normal data reached, is out, as one
    # whose T² or Q is above its limit (0: off). The network then extrapolates, however normal the
    # plant's correlations look: an A/C feed ratio step opens the A or A+C feed valve 0.5-0.7
    # ranges past its training maximum hours before the T² of the 31 inputs reaches its limit,
    # while the separator cooling-water valve's normal swings stay inside what normal runs reach.
    range_out: float = 0.3
    # 1: a window beyond `range_out` alarms on its own. The range is no noisy statistic that the
    # m-of-n rule must steady: an input that far out is a plant the network never saw (a reactor
    # cooling-water step shows there in its first window, and is back inside the range in the
    # next while the T² and Q stay under their limits). 0: it waits for the m-of-n rule.
    range_alone: int = 1
    # 1: the EWMA limits are at least L times the EWMA's own spread over the normal window series
    # (see `ewma_spread`): the bias of neighbouring windows is correlated on a plant, and limits
    # that assume independent windows are left for hours in normal operation. 0: textbook limits.
    series_limits: int = 1

    @classmethod
    def from_mapping(cls, raw) -> ChartSettings:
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
            lo, hi = BOUNDS[name]
            if not (math.isfinite(value) and lo <= value <= hi):
                raise ValueError(
                    f"{name} must be {'a whole number' if want_int else 'a number'} "
                    f"from {lo:g} to {hi:g}, not {value!r}"
                )
            values[name] = value if want_int else float(value)
        s = cls(**values)
        if s.ewma_lambda <= 0:
            raise ValueError("ewma_lambda must be above 0")
        if 0 < s.input_alone < 1:
            raise ValueError("input_alone must be 0 (off) or at least 1")
        if min(s.ewma_l, s.clip, s.rmse_k) <= 0:
            raise ValueError("ewma_l, clip and rmse_k must be positive")
        if not s.alarm_m <= s.alarm_n:
            raise ValueError(f"alarm_m must be between 1 and alarm_n ({s.alarm_n})")
        if s.ewma_lambda * s.clip >= s.ewma_l * s.ewma_width():
            raise ValueError(
                "ewma_lambda * clip must stay below ewma_l * sqrt(lam / (2 - lam)), "
                "or one window can carry the EWMA out"
            )
        return s

    def ewma_width(self) -> float:
        return math.sqrt(self.ewma_lambda / (2 - self.ewma_lambda))


# Every setting's accepted range (inclusive): far beyond any sensible chart, but finite, so that
# a typo such as 1e308 or 2**63-1 is refused in the fleet file and not met as an overflow later.
BOUNDS = {
    "ewma_lambda": (0.0, 1.0),
    "ewma_l": (0.0, 100.0),
    "clip": (0.0, 100.0),
    "rmse_k": (0.0, 100.0),
    "alarm_m": (1, 1000),
    "alarm_n": (1, 1000),
    "min_baseline": (2, 100_000),
    "input_alone": (0.0, 1000.0),
    "series_limits": (0, 1),
    "range_out": (0.0, 1000.0),
    "range_alone": (0, 1),
}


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
    normal_windows: int = 0  # windows of other normal data pooled in
    sources: tuple[str, ...] = ()  # what those normal windows came from
    ewma_spread: float | None = None  # the EWMA's spread over the series, when it set the limits
    # The mean bias of the baseline's windows and of the normal data's on their own (the limits
    # sit around the mean of both together; None: no such windows).
    baseline_bias_mean: float | None = None
    normal_bias_mean: float | None = None


def _sd(values: np.ndarray) -> float:
    sd = float(np.std(values, ddof=1)) if len(values) > 1 else 0.0
    # A baseline without spread would make every later window "out"; keep a small floor.
    return max(sd, 1e-9, 1e-6 * float(np.mean(np.abs(values))))


def ewma_spread(series, mu: float, sd: float, settings: ChartSettings) -> float | None:
    """The root mean square distance of the EWMA from `mu` over window series of normal data
    (each series charted on its own from z_0 = mu, its first 1 / lam windows left out as the
    EWMA's warm-up); None when fewer than 10 / lam windows remain (the EWMA of neighbouring
    windows is itself correlated over about 2 / lam windows: one run's baseline is far too short
    to measure its spread). With independent windows this is about sd * sqrt(lam / (2 - lam)); a
    bias that wanders for hours makes it wider."""
    lam = settings.ewma_lambda
    warm = math.ceil(1 / lam)
    lo, hi = mu - settings.clip * sd, mu + settings.clip * sd
    dev = []
    for values in series:
        z = mu
        for i, b in enumerate(values):
            z = lam * min(max(float(b), lo), hi) + (1 - lam) * z
            if i >= warm:
                dev.append(z - mu)
    if len(dev) < 10 / lam:
        return None
    return float(np.sqrt(np.mean(np.square(dev))))


def baseline_limits(bias, rmse, settings: ChartSettings, normal=None) -> Limits | None:
    """Limits from the baseline windows' bias and RMSE, pooled with the windows of other normal
    data (`normal`: a NormalFigures, see `normal_windows`); None when the baseline has too few."""
    bias, rmse = np.asarray(bias, dtype=float), np.asarray(rmse, dtype=float)
    keep = np.isfinite(bias) & np.isfinite(rmse)
    bias, rmse = bias[keep], rmse[keep]
    if len(bias) < settings.min_baseline:
        return None
    n_base, n_normal, sources = len(bias), 0, ()
    base_mean, normal_mean = float(np.mean(bias)), None
    series = [bias]  # the baseline's windows in time order, then each source's
    if normal is not None and len(normal.bias):
        nb, nr = np.asarray(normal.bias, dtype=float), np.asarray(normal.rmse, dtype=float)
        ok = np.isfinite(nb) & np.isfinite(nr)
        n_normal, sources = int(ok.sum()), tuple(normal.sources)
        series += [b[k] for b, k in zip(normal.series_of(nb), normal.series_of(ok), strict=True)]
        normal_mean = float(np.mean(nb[ok])) if n_normal else None
        bias, rmse = np.concatenate([bias, nb[ok]]), np.concatenate([rmse, nr[ok]])
    mu_b, sd_b = float(np.mean(bias)), _sd(bias)
    half = settings.ewma_l * sd_b * settings.ewma_width()
    spread = ewma_spread(series, mu_b, sd_b, settings) if settings.series_limits else None
    if spread is not None and settings.ewma_l * spread > half:
        half = settings.ewma_l * spread
    else:
        spread = None
    mu_r, sd_r = float(np.mean(rmse)), _sd(rmse)
    return Limits(
        mu_b,
        sd_b,
        mu_b - half,
        mu_b + half,
        mu_r,
        sd_r,
        mu_r + settings.rmse_k * sd_r,
        n_base,
        n_normal,
        sources,
        spread,
        base_mean,
        normal_mean,
    )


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
    return run_charts_on(bias, rmse, limits, settings)[0]


def run_charts_on(
    bias,
    rmse,
    limits: Limits,
    settings: ChartSettings,
    z: float | None = None,
    recent: list[bool] | None = None,
):
    """`run_charts` going on from the EWMA `z` and the out flags of the `recent` windows that
    came before (None: the series starts here); gives the states, and the EWMA and recent out
    flags to go on from."""
    lam = settings.ewma_lambda
    lo_clip = limits.bias_mean - settings.clip * limits.bias_sd
    hi_clip = limits.bias_mean + settings.clip * limits.bias_sd
    z = limits.bias_mean if z is None else z
    recent = list(recent or [])
    states: list[WindowState | None] = []
    for b, r in zip(bias, rmse, strict=True):
        if b is None or r is None or not (math.isfinite(b) and math.isfinite(r)):
            states.append(None)
            continue
        z = lam * min(max(b, lo_clip), hi_clip) + (1 - lam) * z
        rmse_out = r > limits.rmse_high
        bias_out = not limits.ewma_low <= z <= limits.ewma_high
        recent = [*recent, rmse_out or bias_out][-settings.alarm_n :]
        states.append(WindowState(z, rmse_out, bias_out, sum(recent) >= settings.alarm_m))
    return states, z, recent


@dataclass(frozen=True)
class InputState:
    t2_out: bool
    q_out: bool
    alarm: bool
    range_out: bool = False

    @property
    def out(self) -> bool:
        return self.t2_out or self.q_out or self.range_out


def input_states(t2, t2_limit, q, q_limit, settings: ChartSettings, beyond=None) -> list[InputState | None]:
    """See `input_states_on`: the series from its start."""
    return input_states_on(t2, t2_limit, q, q_limit, settings, beyond)[0]


def input_states_on(
    t2, t2_limit, q, q_limit, settings: ChartSettings, beyond=None, recent: list[bool] | None = None
):
    """Input chart states: a window is out when its T² or its Q is above its limit, or its
    furthest input lies more than `range_out` training ranges outside the training range and
    the normal data's reach (`beyond`: per window, in training ranges, 0 inside); the same m-of-n rule as the residual
    charts makes the alarm, and a window beyond the range (with `range_alone`) or far beyond a
    limit (with `input_alone`) alarms on its own. None where a window has no figures."""
    recent = list(recent or [])
    states: list[InputState | None] = []
    beyond = [0.0] * len(t2) if beyond is None else beyond
    for a, a_lim, b, b_lim, far_out in zip(t2, t2_limit, q, q_limit, beyond, strict=True):
        if not all(v is not None and math.isfinite(v) for v in (a, a_lim, b, b_lim)):
            states.append(None)
            continue
        t2_out, q_out = a > a_lim, b > b_lim
        range_out = settings.range_out > 0 and far_out is not None and far_out > settings.range_out
        recent = [*recent, t2_out or q_out or range_out][-settings.alarm_n :]
        far = (
            settings.input_alone > 0
            and (a >= settings.input_alone * a_lim or b >= settings.input_alone * b_lim)
        ) or (range_out and settings.range_alone == 1)
        states.append(InputState(t2_out, q_out, sum(recent) >= settings.alarm_m or far, range_out))
    return states, recent


def episodes(alarm: list[bool | None]) -> list[tuple[int, int]]:
    """(first, last) window indices of each run of alarm windows; windows without figures
    (None) neither continue nor end a run."""
    found, first, last = [], None, None
    for i, a in enumerate(alarm):
        if a is None:
            continue
        if a:
            first = i if first is None else first
            last = i
        elif first is not None:
            found.append((first, last))
            first = None
    if first is not None:
        found.append((first, last))
    return found


@dataclass(frozen=True)
class SensorStatus:
    status: str  # "alarm", "ok", "no-data", "no baseline" or "no data"
    first_alarm: int | None  # index of the first window in alarm after the baseline
    last: int | None  # index of the last window with figures
    since: int | None = None  # index of the first window of the state the sensor is in now
    kind: str = ""  # the alarm kinds now, joined by "+" ("residual", "residual+inputs", ...)


def sensor_status(
    flags: dict[str, list[bool | None]],
    ready: bool = False,
    after_baseline: list[bool] | None = None,
    no_data: list[bool] | None = None,
) -> SensorStatus:
    """The sensor's state at its last window and since when. `flags` holds, by alarm kind (in
    the order their names are joined), each window's alarm (None: not judged by that kind),
    `ready` whether a kind has its limits, `after_baseline` which windows lie past the baseline
    (only those count for the first alarm), `no_data` which had no usable data."""
    n = len(next(iter(flags.values()), []))
    after = after_baseline or [True] * n
    no_data = no_data or [False] * n
    kinds: list[str | None] = []
    for i in range(n):
        judged = [name for name, f in flags.items() if f[i] is not None]
        kinds.append("+".join(name for name in judged if flags[name][i]) if judged else None)
    evaluated = [i for i, k in enumerate(kinds) if k is not None]
    first = next((i for i in evaluated if kinds[i] and after[i]), None)
    if not evaluated:
        if any(no_data):
            return SensorStatus("no-data", None, None, no_data.index(True))
        return SensorStatus("no data" if ready else "no baseline", None, None)
    last = evaluated[-1]
    if no_data[-1]:
        since = len(no_data) - 1
        while since > 0 and no_data[since - 1]:
            since -= 1
        return SensorStatus("no-data", first, last, since)
    kind_now = kinds[last] or ""
    now = "alarm" if kind_now else "ok"
    if kind_now:
        # In alarm since the start of the present episode (the earliest of the kinds alarming
        # now): an episode of another kind before it does not keep the alarm running.
        since = min(_run_start(flags[k], last) for k in kind_now.split("+"))
        return SensorStatus(now, first, last, since, kind_now)
    since = last
    for i in reversed(evaluated):
        if kinds[i]:
            break
        since = i
    return SensorStatus(now, first, last, since, kind_now)


def _run_start(flags: list[bool | None], last: int) -> int:
    """The first window of the run of alarm flags that holds `last` (None neither continues nor
    ends a run, as in `episodes`)."""
    start = last
    for i in range(last - 1, -1, -1):
        if flags[i] is None:
            continue
        if not flags[i]:
            break
        start = i
    return start


# --- Display helpers of the pages: round axis ticks and a bounded series --------------------


def nice_ticks(lo: float, hi: float, count: int = 5) -> list[float]:
    """About `count` round ticks (steps of 1, 2 or 5 times a power of ten) covering [lo, hi]:
    the first at or below lo, the last at or above hi."""
    if not (math.isfinite(lo) and math.isfinite(hi)):
        return []
    if hi <= lo:
        hi = lo + (abs(lo) or 1.0)
    raw = (hi - lo) / max(count - 1, 1)
    power = 10.0 ** math.floor(math.log10(raw))

    def intervals(step):
        return math.ceil(hi / step - 1e-9) - math.floor(lo / step + 1e-9)

    # The step whose tick count comes nearest to `count` (the wider one of a tie).
    step = min((m * power for m in (10, 5, 2, 1)), key=lambda st: abs(intervals(st) - (count - 1)))
    first = math.floor(lo / step + 1e-9) * step
    ticks = []
    k = 0
    while True:
        value = first + k * step
        # Round away the float noise of k * step (0.30000000000000004).
        ticks.append(round(value, max(0, -math.floor(math.log10(step))) + 1))
        if value >= hi - 1e-9 * step:
            return ticks
        k += 1


def envelope(xs, ys, flags, x0: float, x1: float, buckets: int) -> list[int]:
    """Indices of at most 3 points per time bucket of [x0, x1]: the lowest, the highest and the
    first flagged one, in time order. A chart drawn from them keeps every excursion and every
    flagged window's bucket, whatever the number of points; with no more points than 2 per
    bucket every one is kept."""
    inside = [i for i, (x, y) in enumerate(zip(xs, ys, strict=True)) if x0 <= x <= x1 and math.isfinite(y)]
    if len(inside) <= 2 * buckets:
        return inside
    width = (x1 - x0) / buckets or 1.0
    keep: dict[int, list[int | None]] = {}
    for i in inside:
        b = min(int((xs[i] - x0) / width), buckets - 1)
        low, high, flagged = keep.setdefault(b, [i, i, None])
        if ys[i] < ys[low]:
            low = i
        if ys[i] > ys[high]:
            high = i
        if flagged is None and flags and flags[i]:
            flagged = i
        keep[b] = [low, high, flagged]
    return sorted({i for trio in keep.values() for i in trio if i is not None})


TIME_STEPS_H = (1, 2, 3, 6, 12, 24, 48, 168, 336, 720, 2160, 8760)


def time_ticks(x0: float, x1: float, count: int = 6) -> list[float]:
    """Round times (ms, whole hours, days or weeks of UTC) inside [x0, x1], at most `count`."""
    hour = 3_600_000
    step = next(
        (h * hour for h in TIME_STEPS_H if (x1 - x0) / (h * hour) <= count - 1),
        TIME_STEPS_H[-1] * hour * math.ceil((x1 - x0) / (TIME_STEPS_H[-1] * hour * (count - 1))),
    )
    first = math.ceil(x0 / step) * step
    return [float(t) for t in range(int(first), int(x1) + 1, int(step))]
