"""Input validity of a soft sensor's windows: is the window's data usable at all, do its inputs lie
inside the range the network was trained on, and do they look like normal operation.

Once per run, in the client, `input_model` turns the sensor's normal data (its baseline on the
watched platform, plus the normal periods or shipped records the fleet file names) into a PCA of
the inputs with limits for a window's T² and Q. Every window's task carries that model (a few KB);
the worker reads the window's raw rows, checks them (`window_data`), and `input_figures` gives the
window's share of samples outside the training range, the input furthest out, T², Q and the
inputs contributing most.

Window limits are empirical: the `input_confidence` quantile of the T² and Q of every window of
the sensor's length (sliding by one sample) in the normal data. The plant wanders slowly (block
means move by 1-2 sd over days), so a quantile of windows from enough normal data holds where a
sample-level F or chi-square limit from one short run does not.

Fleet file keys (per sensor or in [defaults]; checked with the others in fleet.py):

    normal = ["tep:normal", ["2026-03-02 12:00:00", "2026-03-06 00:00:00"]]
                              # shipped TEP records (from their settling hour on) and periods of
                              # the watched platform, used beside the baseline
    input_confidence = 0.995  # window quantile of the normal data that makes each limit
    input_variance = 0.9      # share of the normal inputs' variance the PCA keeps
"""

from __future__ import annotations

import json
from dataclasses import dataclass

import numpy as np

import corvane_kit.monitor.pca as pca
from corvane_kit.monitor.window_data import fetch_window, no_data_reason
from corvane_kit.vocabulary import format_time, parse_time

# Ranges of the training data are compared with this relative slack (the scaler's own rounding).
RANGE_SLACK = 1e-6
CONTRIBUTORS = 3
MIN_EVALUATED = 3
# Normal periods on the platform are read in pieces of at most this many samples per point.
FETCH_PIECE = 5000


@dataclass(frozen=True)
class InputSettings:
    normal: tuple = ()  # "tep:RECORD" texts and (from_ms, to_ms) periods
    # Quantile of the normal windows a window's T² / Q must exceed: with the sixteen TEP normal
    # records 0.995 gives what 0.999 gives on two fresh sets of 40 normal seeds (0.2 input alarm
    # episodes per 14 days; 0.99: 0.9-1.6) and detects a little more (idv_02, the kinetics drift).
    confidence: float = 0.995
    variance: float = 0.9  # share of the normal inputs' variance the PCA keeps
    # Each sample judged too (sample_alarms): it reads the historian's rows of every input, one
    # more request per input point and task, so it is asked for, not done for every sensor.
    samples: bool = False


def describe(settings: InputSettings) -> list[str]:
    return [
        n if isinstance(n, str) else f"{format_time(n[0])} to {format_time(n[1])}" for n in settings.normal
    ]


def input_tags(sensor) -> list[str]:
    """The points the network reads, in its input order."""
    return [p for p, t in zip(sensor.points, sensor.types, strict=True) if t == "0"]


def training_range(model_text: str) -> tuple[np.ndarray, np.ndarray]:
    """The input scaler's data_min_ and data_max_: the range the network was trained on."""
    from corvane_kit.model_document import read_document

    doc = read_document(model_text)
    return np.asarray(doc.mms1["data_min_"], float), np.asarray(doc.mms1["data_max_"], float)


def _record_rows(name: str, tags, interval_ms: int) -> list[np.ndarray]:
    from corvane_kit import tep

    plant = tep.shipped_record(name[len("tep:") :])
    first = plant[tags[0]]
    step = max(1, round(interval_ms / first.period_ms))
    skip = int(tep.SETTLING_HOURS * 3_600_000 / first.period_ms)
    return [np.column_stack([plant[t].values for t in tags])[skip::step]]


def _period_rows(sensor, span, addresses) -> list[np.ndarray]:
    """Finite rows of the inputs over a period of the platform, in pieces (nulls dropped, so a
    gap splits the period into segments)."""
    ulo, _, connect, read = addresses
    tags = input_tags(sensor)
    piece = FETCH_PIECE * sensor.interval
    rows = []
    for a in range(span[0], span[1], piece):
        rows.append(
            fetch_window(ulo, tags, a, min(a + piece, span[1]), sensor.interval, connect, read).values
        )
    x = np.concatenate(rows) if rows else np.empty((0, len(tags)))
    good = np.isfinite(x).all(axis=1)
    cuts = np.flatnonzero(np.diff(np.concatenate([[0], good.astype(int), [0]])))
    return [x[a:b] for a, b in zip(cuts[::2], cuts[1::2], strict=True)]


def window_limits(model: pca.PcaModel, segments, width: int, confidence: float):
    """Empirical T² and Q limits: the `confidence` quantile of every window of `width` samples."""
    t2s, qs = [], []
    for seg in segments:
        if len(seg) < width:
            continue
        t2, q, _, _ = pca.sample_statistics(model, seg)
        t2s.append(pca.sliding_means(t2, width))
        qs.append(pca.sliding_means(q, width))
    if not t2s:
        raise ValueError("no normal segment is as long as one window")
    t2s, qs = np.concatenate(t2s), np.concatenate(qs)
    return float(np.quantile(t2s, confidence)), float(np.quantile(qs, confidence)), len(t2s)


def normal_segments(sensor, addresses) -> list[np.ndarray]:
    """The sensor's normal inputs (baseline, then the records and periods `normal` names), as
    segments of finite rows."""
    tags = input_tags(sensor)
    segments = _period_rows(sensor, sensor.baseline, addresses)
    for source in sensor.inputs.normal:
        segments += (
            _record_rows(source, tags, sensor.interval)
            if isinstance(source, str)
            else _period_rows(sensor, source, addresses)
        )
    return [s[np.isfinite(s).all(axis=1)] for s in segments]


def input_model(sensor, addresses, other_confidences=(), other_sample_confidences=()) -> dict:
    """The model of a sensor's normal inputs that every window's task carries (with the window
    limits at `other_confidences` and the sample limits at `other_sample_confidences` too, under
    "limits" and "sample_limits", for comparing settings)."""
    from corvane_kit.monitor import sample_alarms

    tags = input_tags(sensor)
    settings = sensor.inputs
    segments = normal_segments(sensor, addresses)
    x = np.concatenate([s for s in segments if len(s)]) if segments else np.empty((0, len(tags)))
    model = pca.fit(tags, x, settings.variance)
    width = max(2, round(sensor.window_ms / sensor.interval))
    t2_limit, q_limit, windows = window_limits(model, segments, width, settings.confidence)
    lo, hi = training_range(sensor.model_text)
    others = {c: window_limits(model, segments, width, c)[:2] for c in other_confidences}
    samples = sample_alarms.SampleSettings()
    judged = settings.samples or bool(other_sample_confidences)
    sample_limits = (
        sample_alarms.sample_limits(model, segments, {samples.confidence, *other_sample_confidences})
        if judged
        else {}
    )
    # What normal operation reaches beside the training data (x is never empty: the PCA above
    # needs more rows than inputs): an input past the training range but inside it (a valve
    # swing normal runs show) is where the range test stays quiet.
    return {
        **({"limits": others} if others else {}),
        **({"sample_limits": sample_limits} if other_sample_confidences else {}),
        "pca": model.to_dict(),
        "t2_limit": t2_limit,
        "q_limit": q_limit,
        **(
            {
                "t2_sample_limit": sample_limits[samples.confidence][0],
                "q_sample_limit": sample_limits[samples.confidence][1],
                "sample_run": samples.run,
                "sample_range_out": sensor.chart.range_out,
            }
            if judged
            else {}
        ),
        "range_min": lo.tolist(),
        "range_max": hi.tolist(),
        "normal_min": np.minimum(lo, x.min(axis=0)).tolist(),
        "normal_max": np.maximum(hi, x.max(axis=0)).tolist(),
        "normal_windows": windows,
        "source": ["baseline", *describe(settings)],
        "confidence": settings.confidence,
    }


def _beyond(x, lo, hi, width) -> tuple[np.ndarray, np.ndarray]:
    """How far each sample's inputs lie outside [lo, hi], and per input the furthest of them in
    training ranges."""
    out = np.maximum(lo - RANGE_SLACK * width - x, 0) + np.maximum(x - hi - RANGE_SLACK * width, 0)
    return out, (out / width).max(axis=0)


def _furthest(tags, far) -> str:
    i = int(np.argmax(far))
    return f"{tags[i]} {far[i]:.2f}" if far[i] > 0 else ""


def input_figures(model: dict, x) -> dict:
    """A window's input figures: share of samples with an input outside the training range, the
    input furthest out (in training ranges), the input furthest outside both the training range
    and what the normal data reached (what the range test reads), T², Q and the contributing
    inputs, most first."""
    x = np.asarray(x, float)
    lo, hi = np.asarray(model["range_min"]), np.asarray(model["range_max"])
    width = np.where(hi > lo, hi - lo, 1.0)
    beyond, far = _beyond(x, lo, hi, width)
    _, far_normal = _beyond(
        x, np.asarray(model.get("normal_min", lo)), np.asarray(model.get("normal_max", hi)), width
    )
    p = pca.PcaModel.from_dict(model["pca"])
    t2, q, _, _ = pca.window_statistics(p, x)
    share = pca.reconstruction_contributions(p, x, model["t2_limit"], model["q_limit"])
    order = np.argsort(share)[::-1][:CONTRIBUTORS]
    return {
        "out_of_range": float((beyond > 0).any(axis=1).mean()),
        "furthest": _furthest(p.tags, far),
        "beyond_normal": _furthest(p.tags, far_normal),
        "t2": t2,
        "t2_limit": model["t2_limit"],
        "q": q,
        "q_limit": model["q_limit"],
        "contributors": ";".join(p.tags[i] for i in order),
    }


def _window(request: dict) -> tuple[list[str], list[str], int, int, int]:
    start, end = (parse_time(t) for t in request["time"].split(","))
    return request["point"].split(","), request["type"].split(","), start, end, int(request["interval"])


def check_analyzer(request: dict, platform: tuple) -> dict:
    """Before the evaluation: the analyzer's raw rows (one historian request) show a window
    beyond what the platform holds, a stopped plant, nulls, too few samples or a frozen
    analyzer. {"no_data": why} then, else {}."""
    points, types, start, end, interval = _window(request)
    output = points[types.index("1")]
    data = fetch_window(platform[0], [output], start, end, interval, platform[2], platform[3])
    reason = no_data_reason(data, output)
    return {"no_data": reason} if reason else {}


def check_result(
    request: dict,
    platform: tuple,
    result: dict,
    model: dict | None,
    *,
    fetch=None,
    span: tuple[int, int] | None = None,
) -> dict:
    """After the evaluation: {"no_data": why} when the figures rest on samples the module made up
    (the history route turns nulls into 0, so its raw rows are read again and checked) or on too
    few samples; else the input figures of the samples the evaluation used (none without a
    model). `fetch(points)` gives the window's raw rows where they were read already, `span` its
    [start, end) where the request carries no time."""
    points, types = request["point"].split(","), request["type"].split(",")
    interval = int(request["interval"])
    start, end = span if span is not None else _window(request)[2:4]
    n = len(result["errorData"][0]) if result.get("errorData") else 0
    expected = -(-(end - start) // interval)
    if not result["CleanOrNot"]:
        data = (
            fetch(points)
            if fetch is not None
            else fetch_window(platform[0], points, start, end, interval, platform[2], platform[3])
        )
        reason = no_data_reason(data, points[types.index("1")])
        if reason:
            return {"no_data": reason}
    # The cleaning service samples at its own period and drops what its rules refuse: only a
    # window it leaves (almost) empty has too few samples here.
    if n < MIN_EVALUATED:
        return {"no_data": f"only {n} samples left to evaluate (of {expected} in the window)"}
    if model is None:
        return {}
    rows = result["sampleData"]
    x = np.array([rows[i] for i, t in enumerate(types) if t == "0"], dtype=float).T
    figures = input_figures(model, x)
    if "t2_sample_limit" in model:
        from corvane_kit.monitor import sample_alarms

        # Judged on the historian's own rows at the sensor's interval, whose times are known: the
        # cleaning service samples at a period of its own and drops rows without saying which.
        tags = [p for p, t in zip(points, types, strict=True) if t == "0"]
        raw = (
            fetch(tags)
            if fetch is not None
            else fetch_window(platform[0], tags, start, end, interval, platform[2], platform[3])
        )
        found = sample_alarms.first_alarm(model, raw.values, model["sample_run"], model["sample_range_out"])
        i = found.pop("alarm_sample")
        found["inputs_alarm_at"] = "" if i is None else format_time(start + i * interval)
        figures.update(found)
        if i is not None:
            # The inputs behind the window's alarm are those of the samples that raised it.
            figures["contributors"] = found["alarm_contributors"]
    return figures


def model_size(model: dict) -> int:
    return len(json.dumps(model))


def input_models(sensors, addresses, stream=None) -> dict:
    """The input model of every sensor, by name; None (and one line on `stream`) for a sensor
    whose normal data cannot make one: its windows then get no input figures."""
    import sys

    models, made = {}, {}
    for sensor in sorted(sensors, key=lambda s: s.name):
        # Sensors that read the same inputs over the same normal data share one model.
        key = (
            sensor.points,
            sensor.types,
            sensor.model_text,
            sensor.inputs,
            sensor.baseline,
            sensor.window_ms,
            sensor.interval,
        )
        try:
            if key not in made:
                made[key] = input_model(sensor, addresses)
            models[sensor.name] = made[key]
        except (ValueError, OSError, RuntimeError) as e:
            made[key] = None
            models[sensor.name] = None
            print(
                f"corvane-kit monitor: sensor {sensor.name}: no input figures: {e}; name more "
                "normal data (normal = [...]) in the fleet file",
                file=stream or sys.stderr,
            )
    return models
