"""A window's raw historian rows, read by the tool itself, the check that they can carry
figures at all, and the figures of a window's evaluation.

The module turns a null sample into 0 by design, so figures made from a window with nulls, from a
span the platform holds no data for, or from an analyzer that never changed describe the zeros or
the frozen value, not the sensor. The tool therefore asks the historian for the same rows the
module would read (one request per point, the same address and time limits as the workers use)
and looks at them first.
"""

from __future__ import annotations

import json
from dataclasses import dataclass

import numpy as np

from corvane_kit.report import OutputFigures
from corvane_kit.vocabulary import HISTORIAN_PATH, HISTORIAN_PORT, format_time

# A window needs at least this share of the samples its span and interval promise.
MIN_SAMPLE_SHARE = 0.75


class HistorianAnswerError(RuntimeError):
    """The historian's answer for a point is not a list of [time, value] rows."""


@dataclass(frozen=True)
class WindowData:
    points: tuple[str, ...]
    values: np.ndarray  # samples x points, NaN where the historian answered null
    expected: int  # samples the window's span and interval promise


def _rows(text: str, point: str) -> list[float]:
    try:
        rows = json.loads(text)
        if isinstance(rows, str):  # the same rows wrapped in a JSON string
            rows = json.loads(rows)
        return [np.nan if r[1] is None else float(r[1]) for r in rows]
    except (ValueError, TypeError, IndexError, KeyError) as e:
        raise HistorianAnswerError(
            f"historian answer for {point} is not a list of [time, value] rows ({type(e).__name__})"
        ) from None


def fetch_window(
    ulo_ip: str, points, start_ms: int, end_ms: int, interval: int, connect: float, read: float
) -> WindowData:
    """The raw rows of every point over [start, end) at `interval` ms."""
    from corvane_kit.request_limits import LimitedRequests

    http = LimitedRequests(
        connect=connect, read=read, deadline=connect + read, max_body_bytes=1 << 28, follow_redirects=False
    )
    url = f"http://{ulo_ip}:{HISTORIAN_PORT}{HISTORIAN_PATH}"
    span = (format_time(start_ms), format_time(end_ms))

    def one(point: str) -> list[float]:
        answer = http.get(
            url,
            params={
                "ItemName": point,
                "StartingTime": span[0],
                "TerminalTime": span[1],
                "SamplingPeriod": str(interval),
            },
            headers={"Content-Type": "application/json;charset=utf-8"},
        )
        if answer.status_code != 200:
            raise HistorianAnswerError(f"historian answered {answer.status_code} for {point}")
        return _rows(answer.text, point)

    points = tuple(points)
    # One point after the other: a simulated platform serves from one process, where parallel
    # requests only queue, and stall once its backlog is full.
    columns = [one(p) for p in points]
    n = max((len(c) for c in columns), default=0)
    values = np.full((n, len(points)), np.nan)
    for j, c in enumerate(columns):
        values[: len(c), j] = c
    expected = -(-(end_ms - start_ms) // interval)
    return WindowData(points, values, expected)


def no_data_reason(data: WindowData, output: str) -> str | None:
    """Why the window cannot carry figures, or None when it can: no samples at all (a span the
    platform holds no data for, or a plant that stopped), nulls, too few samples, or an analyzer
    that never changed."""
    values, n = data.values, len(data.values)
    present = np.isfinite(values)
    if n == 0 or not present.any():
        return "the historian holds no samples for this window (beyond the record, or the plant stopped)"
    missing = ~present
    if missing.any():
        worst = int(np.argmax(missing.sum(axis=0)))
        rows = int(missing.any(axis=1).sum())
        return (
            f"{rows} of {n} samples missing or null in the historian "
            f"({data.points[worst]}: {int(missing[:, worst].sum())})"
        )
    if n < MIN_SAMPLE_SHARE * data.expected:
        return f"only {n} samples where the window holds {data.expected}"
    column = values[:, data.points.index(output)]
    if n > 1 and np.all(column == column[0]):
        return f"the analyzer {output} never changed in the window ({column[0]:g} held)"
    return None


def window_figures(result: dict) -> dict:
    """Route, sample count and error figures of a clean_main result with one model output."""
    error = [float(v) for v in result["errorData"][0]]
    recon = [float(v) for v in result["reconData"][0]]
    f = OutputFigures.of("", [r - e for r, e in zip(recon, error, strict=True)], recon)
    return {
        "route": "cleaning" if result["CleanOrNot"] else "history",
        "samples": f.samples,
        "spe": float(result["SPE"]),
        "rmse": f.rmse,
        "mae": f.mae,
        "bias": f.bias,
        "r2": f.r2,
    }
