"""A run of consecutive windows of one sensor evaluated in one task: the data fetched for all of
them at once (`fetch`), each window then taken through the routes of Corvane.clean_main with a
native evaluator of the sensor's network: the cleaned samples first, the historian's when the
cleaning path fails for that window, and the same data checks, statuses and figures as a
one-window task.

`native_route(model_text)` says, in the client, whether the native evaluator takes a document;
a sensor it refuses goes through the TensorFlow route (one clean_main call per window) and the
refusal line is shown in the run summary and on the page.
"""

from __future__ import annotations

import hashlib
from collections import OrderedDict

import numpy as np

from corvane_kit.monitor import fetch

# Networks kept built per worker process (one per sensor, by the document's fingerprint).
EVALUATORS_KEPT = 256

_EVALUATORS: OrderedDict = OrderedDict()


def fingerprint(model_text: str) -> str:
    return hashlib.sha256(model_text.encode()).hexdigest()[:24]


def refusal(model_text: str) -> str | None:
    """None when the native evaluator takes the document, else the one line why not."""
    try:
        from corvane_kit.evaluator import Evaluator, Unsupported
    except ImportError as e:
        return f"the native evaluator is not available ({e})"
    try:
        Evaluator.from_model_text(model_text)
    except Unsupported as e:
        return " ".join(str(e).split()) or "refused by the native evaluator"
    except Exception as e:  # noqa: BLE001 (a document it cannot read goes the module's way too)
        return f"{type(e).__name__}: {' '.join(str(e).split())}"[:300]
    return None


def evaluator(fp: str, model_text: str):
    """The sensor's evaluator, built once per process and kept."""
    ev = _EVALUATORS.get(fp)
    if ev is None:
        from corvane_kit.evaluator import Evaluator

        ev = Evaluator.from_model_text(model_text)
        _EVALUATORS[fp] = ev
        while len(_EVALUATORS) > EVALUATORS_KEPT:
            _EVALUATORS.popitem(last=False)
    else:
        _EVALUATORS.move_to_end(fp)
    return ev


def evaluation(ev, x, y) -> dict:
    """main's "reconData", "errorData" (one series per output) and "SPE" of the samples (x:
    samples x inputs, y: samples x outputs)."""
    out = ev.evaluate(x, y).as_result()
    return {k: out[k] for k in ("reconData", "errorData", "SPE")}


def _select(rows: list, types, code: str) -> list:
    return [rows[i] for i, t in enumerate(types) if t == code]


def cleaning_result(ev, matrix: np.ndarray, types) -> dict:
    """The cleaning variant: inputs and outputs from the cleaned rows."""
    rows = matrix.tolist()
    x = np.array(_select(rows, types, "0")).T
    y = np.array(_select(rows, types, "1")).T
    return {**evaluation(ev, x, y), "sampleData": rows, "CleanOrNot": True}


def history_result(ev, data: fetch.BatchHistory, points, types, i: int) -> dict:
    """The fallback variant: the historian's rows of every point (nulls as 0)."""
    valuetrs = np.array([data.module_values(p, i) for p in points])
    x = np.array([valuetrs.T[:, j].tolist() for j, t in enumerate(types) if t == "0"]).T
    rows = valuetrs.tolist()
    y = np.array(_select(rows, types, "1")).T
    return {**evaluation(ev, x, y), "sampleData": rows, "CleanOrNot": False}


def evaluate_spans(
    model_text: str,
    fp: str,
    settings: dict,
    spans,
    platform: tuple,
    inputs: dict | None,
    arm=None,
    disarm=None,
) -> list[dict]:
    """Figures of every window of `spans` (in time order), each {"error": ...}, {"no_data": ...}
    or the figures a one-window task gives. `arm(seconds)`/`disarm(token)` bound each stage."""
    from corvane_kit.monitor import health
    from corvane_kit.monitor.window_data import no_data_reason, window_figures

    ulo_ip, clean_ip, connect, read = platform
    http = fetch.http_client(connect, read)
    points, types = settings["point"].split(","), settings["type"].split(",")
    out: list = [None] * len(spans)

    def guarded(i, work):
        try:
            out[i] = work()
        except Exception as e:  # noqa: BLE001 (a failed window is data, the batch goes on)
            out[i] = {"error": f"{type(e).__name__}: {' '.join(str(e).split())}"[:300]}

    try:
        ev = evaluator(fp, model_text)
        history = fetch.BatchHistory(http, ulo_ip, spans, settings["interval"])
        output = points[types.index("1")]
    except Exception as e:  # noqa: BLE001 (a task that cannot start fails its windows, as data)
        return [{"error": f"{type(e).__name__}: {' '.join(str(e).split())}"[:300]}] * len(spans)

    def analyzer(i):
        reason = no_data_reason(history.window_data([output], i), output)
        return {"no_data": reason} if reason else {}

    token = arm() if arm else None
    try:
        for i in range(len(spans)):
            guarded(i, lambda i=i: analyzer(i))
        live = [i for i in range(len(spans)) if out[i] == {}]
        cleaned = (
            dict(
                zip(
                    live,
                    fetch.cleaned_windows(http, clean_ip, settings, [spans[i] for i in live]),
                    strict=True,
                )
            )
            if live
            else {}
        )
    finally:
        if token is not None:
            disarm(token)

    def window(i):
        result = None
        got = cleaned[i]
        if not isinstance(got, BaseException):
            try:
                result = cleaning_result(ev, got, types)
            except Exception:  # noqa: BLE001 (the cleaning path fails: the history fallback)
                result = None
        if result is None:
            result = history_result(ev, history, points, types, i)
        checked = health.check_result(
            settings, platform, result, inputs, fetch=lambda pts: history.window_data(pts, i), span=spans[i]
        )
        return checked if "no_data" in checked else {**window_figures(result), **checked}

    for i in live:
        token = arm() if arm else None
        try:
            guarded(i, lambda i=i: window(i))
        finally:
            if token is not None:
                disarm(token)
    return out
