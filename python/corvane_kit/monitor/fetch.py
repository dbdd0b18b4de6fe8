"""The data of a run of windows of one sensor, read from the platform in few requests, and cut into
the rows each window's own evaluation request would have received.

Both services are asked as Corvane asks them (the same addresses, parameters, query text and
sampling periods), so a window's rows are those of its one-window request:

- the cleaning service takes several time pieces in one query and cleans each piece on its own;
  a batch's windows are sent as pieces (pieces that overlap go in separate queries) and the
  answer is cut at the pieces' bounds by its "Times" member. An answer without usable times is
  not guessed at: the windows are then asked one by one.
- the historian samples a point over [start, end) from start on, so one request per point over
  the batch's span holds every window whose start lies on that grid; its rows carry their times.

No TensorFlow and no Corvane here: a worker on the native route needs neither.
"""

from __future__ import annotations

import ast
import json
from dataclasses import dataclass
from urllib.parse import quote

import numpy as np

from corvane_kit.vocabulary import (
    CLEANED_ROWS,
    CLEANING_PATH,
    CLEANING_PERIOD_MS,
    FROZEN_RUN,
    HISTORIAN_PATH,
    HISTORIAN_PORT,
    format_time,
)

# The cleaning query as the module writes it (the period is the same whatever the request's).
CLEANING_QUERY = (
    CLEANING_PATH
    + "?ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=%s&SamplingPeriod=%s"
    + f"&DCount={FROZEN_RUN}"
)
# A cleaning query's address is kept below this many characters (servers cap a request line).
MAX_URL = 12000
HEADERS = {"Content-Type": "application/json;charset=utf-8"}


class CleaningFailed(Exception):
    """The cleaning path of a window failed: the window takes the history fallback."""


def http_client(connect: float, read: float):
    from corvane_kit.request_limits import LimitedRequests

    return LimitedRequests(
        connect=connect, read=read, deadline=connect + read, max_body_bytes=1 << 28, follow_redirects=False
    )


def isnumber(limits) -> bool:
    """True when every text is a whole number in digits, minus signs allowed anywhere."""
    return all(item.replace("-", "").isdigit() for item in limits)


@dataclass(frozen=True)
class CleaningQuery:
    """The parts of a sensor's cleaning query that do not depend on the time pieces."""

    items: str
    constraint: str


def cleaning_query(request: dict) -> CleaningQuery:
    """ItemsInfo and Constraint texts of the request, composed as the module composes them; any
    error here is a failure of the cleaning path."""
    condition = request["condition"].replace("=", "==").replace(">=", ">").replace("<=", "<")
    points = request["point"].split(",")
    dead, limit = request["dead"].split(","), request["limit"].split(",")
    uplower = request["uplow"].split(";")
    count, items, constraint = 0, [], ""
    for i in range(len(points)):
        info = {"ItemName": points[i], "ClearDeadZone": "true" if dead[i] == "1" else "false"}
        if limit[i] == "1":
            limits = uplower[i].split(",")
            if isnumber(limits):
                count += 1
                constraint += f"[{points[i]}]>{limits[0]} and [{points[i]}]<{limits[1]} and "
        items.append(info)
    constraint = constraint[:-4] if count else "1==1"
    constraint = (constraint + " and (" + condition + ")").replace("\n", " ")
    return CleaningQuery(str(items), constraint)


def cleaning_url(clean_ip: str, query: CleaningQuery, pieces) -> str:
    periods = []
    for piece in pieces:
        f = piece.split(",")
        periods.append({"StartingTime": f[0], "TerminalTime": f[1]})
    values = (query.items, str(periods), query.constraint, str(CLEANING_PERIOD_MS))
    return "http://" + format(clean_ip, "") + CLEANING_QUERY % tuple(quote(v, safe="") for v in values)


def _clean_rows(content) -> list:
    rows = content[CLEANED_ROWS]
    return list(rows)


def as_matrix(rows) -> np.ndarray:
    """A point-row matrix as the module builds it from an answer's rows; CleaningFailed where the
    evaluation of it would fail (ragged rows, values that are not numbers, no samples)."""
    try:
        m = np.array(rows)
    except ValueError as e:  # ragged rows
        raise CleaningFailed(str(e)) from None
    if m.ndim != 2 or m.dtype.kind not in "biuf" or m.shape[1] == 0:
        raise CleaningFailed(f"cleaned rows of shape {m.shape} and type {m.dtype}")
    return m


def _pieces_of(spans) -> list[list[int]]:
    """Windows (indices) grouped into queries: in each, pieces in time order that do not overlap
    (so that an answer's times say which piece a sample is of)."""
    groups: list[list[int]] = []
    ends: list[int] = []
    for i, (a, _) in enumerate(spans):
        for g, end in enumerate(ends):
            if a >= end:
                groups[g].append(i)
                ends[g] = spans[i][1]
                break
        else:
            groups.append([i])
            ends.append(spans[i][1])
    return groups


def _window_text(span) -> str:
    return f"{format_time(span[0])},{format_time(span[1])}"


def cleaned_windows(http, clean_ip: str, request: dict, spans) -> list:
    """Per window of `spans` (in time order): its cleaned point-row matrix, or the failure of its
    cleaning path (an exception object)."""
    out: list = [None] * len(spans)
    try:
        query = cleaning_query(request)
    except Exception as e:  # noqa: BLE001 (the module's cleaning path fails on any of these)
        return [e] * len(spans)
    base = len(cleaning_url(clean_ip, query, []))
    for group in _pieces_of(spans):
        # As many pieces as one address holds: each adds its quoted text and a quoted ", ".
        part: list[int] = []
        size = base
        for i in group:
            piece = _window_text(spans[i]).split(",")
            grow = len(quote(str({"StartingTime": piece[0], "TerminalTime": piece[1]}), safe="")) + 6
            if part and size + grow > MAX_URL:
                for j, got in zip(
                    part, _ask_cleaning(http, clean_ip, query, [spans[j] for j in part]), strict=True
                ):
                    out[j] = got
                part, size = [], base
            part.append(i)
            size += grow
        for j, got in zip(part, _ask_cleaning(http, clean_ip, query, [spans[j] for j in part]), strict=True):
            out[j] = got
    return out


def _ask_cleaning(http, clean_ip, query, spans) -> list:
    url = cleaning_url(clean_ip, query, [_window_text(s) for s in spans])
    try:
        content = json.loads(http.get(url).text)
        rows = _clean_rows(content)
    except Exception as e:  # noqa: BLE001 (the module's cleaning path fails on any of these)
        return [e] * len(spans)
    if len(spans) == 1:
        try:
            return [as_matrix(rows)]
        except CleaningFailed as e:
            return [e]
    times = content.get("Times") if isinstance(content, dict) else None
    cut = _cut(times, rows, spans)
    if cut is None:
        # Nothing says which piece a sample belongs to: each window asked on its own.
        return [_ask_cleaning(http, clean_ip, query, [s])[0] for s in spans]
    out = []
    for lo, hi in cut:
        try:
            out.append(as_matrix([r[lo:hi] for r in rows]))
        except CleaningFailed as e:
            out.append(e)
    return out


def _cut(times, rows, spans):
    """[lo, hi) of every piece in the answer's samples, from its times; None when the times do
    not fit the rows or the pieces."""
    try:
        t = np.asarray(times, dtype=np.int64)
    except (TypeError, ValueError, OverflowError):
        return None
    if (
        t.ndim != 1
        or any(not isinstance(r, list) or len(r) != len(t) for r in rows)
        or np.any(np.diff(t) <= 0)
    ):
        return None
    starts = np.asarray([s[0] for s in spans], dtype=np.int64)
    ends = np.asarray([s[1] for s in spans], dtype=np.int64)
    lo, hi = np.searchsorted(t, starts, "left"), np.searchsorted(t, ends, "left")
    if hi[-1] != len(t) or lo[0] != 0 or np.any(lo[1:] != hi[:-1]):
        return None  # a sample outside every piece
    return list(zip(lo.tolist(), hi.tolist(), strict=True))


# --- the historian ---------------------------------------------------------------------------


def module_values(text: str) -> list:
    """A historian answer's samples as the module reads them: double quotes dropped, null made 0,
    a literal list of rows whose element 1 is the value; what it refuses raises what it raises."""
    return [row[1] for row in ast.literal_eval(text.replace('"', "").replace("null", "0"))]


def _timed_rows(text: str):
    """Times and values (None for null) of a well-formed answer, else None."""
    try:
        rows = json.loads(text)
        if isinstance(rows, str):
            rows = json.loads(rows)
        t = np.fromiter((r[0] for r in rows), dtype=np.int64, count=len(rows))
        v = [r[1] for r in rows]
    except (ValueError, TypeError, IndexError, KeyError, OverflowError):
        return None
    if np.any(np.diff(t) <= 0) or not all(x is None or type(x) in (int, float) for x in v):
        return None
    return t, v


class BatchHistory:
    """The historian's rows of a batch's windows: one request per point over the batch's span
    where the answer's times allow cutting it, else the window's own request (asked when needed,
    once)."""

    def __init__(self, http, ulo_ip: str, spans, interval):
        self.http, self.url, self.spans, self.interval = (
            http,
            f"http://{ulo_ip}:{HISTORIAN_PORT}{HISTORIAN_PATH}",
            list(spans),
            interval,
        )
        self._span: dict = {}  # point -> (times, values) over the batch, or None
        self._own: dict = {}  # (point, window) -> (status, text)

    def _get(self, point, start, end):
        answer = self.http.get(
            self.url,
            params={
                "ItemName": point,
                "StartingTime": format_time(start),
                "TerminalTime": format_time(end),
                "SamplingPeriod": self.interval,
            },
            headers=HEADERS,
        )
        return answer.status_code, answer.text

    def _whole(self, point):
        if point not in self._span:
            self._span[point] = None
            if len(self.spans) > 1 and isinstance(self.interval, int) and self.interval > 0:
                status, text = self._get(point, self.spans[0][0], max(b for _, b in self.spans))
                if status == 200:
                    self._span[point] = _timed_rows(text)
        return self._span[point]

    def _on_grid(self, i: int) -> bool:
        return (self.spans[i][0] - self.spans[0][0]) % self.interval == 0

    def answer(self, point, i):
        """(status, text) of the window's own request."""
        key = (point, i)
        if key not in self._own:
            self._own[key] = self._get(point, *self.spans[i])
        return self._own[key]

    def values(self, point, i):
        """The window's values of the point (None for null), or None when only its own request
        can tell."""
        whole = self._whole(point)
        if whole is None or not self._on_grid(i):
            return None
        t, v = whole
        lo, hi = np.searchsorted(t, self.spans[i], "left")
        return v[lo:hi]

    def module_values(self, point, i) -> list:
        """As get_history_value reads the window's samples of the point (nulls as 0)."""
        v = self.values(point, i)
        if v is not None:
            return [0 if x is None else x for x in v]
        return module_values(self.answer(point, i)[1])

    def checked_values(self, point, i) -> list:
        """As the tool's data check reads them (NaN for null); HistorianAnswerError for an answer
        that is not rows."""
        from corvane_kit.monitor.window_data import HistorianAnswerError, _rows

        v = self.values(point, i)
        if v is not None:
            return [np.nan if x is None else float(x) for x in v]
        status, text = self.answer(point, i)
        if status != 200:
            raise HistorianAnswerError(f"historian answered {status} for {point}")
        return _rows(text, point)

    def window_data(self, points, i):
        from corvane_kit.monitor.window_data import WindowData

        points = tuple(points)
        columns = [self.checked_values(p, i) for p in points]
        n = max((len(c) for c in columns), default=0)
        values = np.full((n, len(points)), np.nan)
        for j, c in enumerate(columns):
            values[: len(c), j] = c
        start, end = self.spans[i]
        return WindowData(points, values, -(-(end - start) // int(self.interval)))
