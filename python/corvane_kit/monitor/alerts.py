"""Alerts: one JSON object per line in DIR/alerts.jsonl when a sensor's alarm episode starts and
when it ends, and the same object POSTed to the fleet's webhook.

Each alert has an `id` (sensor, kind, episode start, event). alerts.jsonl is the ledger of alerts
raised: an alert whose id is in it is never raised again, also after a restart, since episodes
are assessed again from the stored windows and come out the same. Deliveries to the webhook are
kept in DIR/alerts-delivered.jsonl; an alert not in it is posted again after a restart. A process
killed between a delivery and its ledger line posts that alert once more: the `id` (also sent as
the Idempotency-Key header) lets a receiver drop the repeat.

A residual alarm that starts while an inputs episode of the same sensor is open is a consequence
of it: the network is answering on inputs it was not trained for, so its answer is already
distrusted. It is carried by the inputs alerts (their `residual` field: the residual chart's state
and figures at that window) and raises no alert of its own, unless it outlasts the inputs
episode: then its start is raised at the window that ends the inputs episode (`carried_by` names
that episode). A residual episode that starts with no inputs episode open alerts at once, as an
inputs episode does whatever the residual does. The ids stay (sensor, kind, episode start, event),
so a ledger written before this rule resumes as it was.

Each alert carries a one-line `message` for people (the episode's start, its contributing inputs,
the window that decided it) and, while the live page is served, its address (`page`). The fleet's
[alerts] format = "text" posts `{"text": message}` instead, the body that Slack, Mattermost,
Microsoft Teams and Rocket.Chat incoming webhooks take. The webhook's URL is a secret (its path
or query usually holds the receiver's token), and so are the [alerts] headers' values: no message
names more than the URL's scheme and host, none a header's value.
"""

from __future__ import annotations

import json
import os
import queue
import re
import sys
import threading
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import quote, unquote, urlsplit

from corvane_kit.files import WriteFailed, writing
from corvane_kit.monitor.assessment import Episode
from corvane_kit.monitor.live_settings import ALERT_FORMATS
from corvane_kit.monitor.store import number
from corvane_kit.vocabulary import parse_time

ALERTS_FILE = "alerts.jsonl"
DELIVERED_FILE = "alerts-delivered.jsonl"
# Columns of a window copied into its alert, where the row has them.
WINDOW_TEXT = ("start", "end", "status", "route", "alarm_kind", "error", "inputs_alarm_at")
WINDOW_NUMBERS = (
    "samples",
    "spe",
    "rmse",
    "mae",
    "bias",
    "r2",
    "out_of_range",
    "t2",
    "t2_limit",
    "q",
    "q_limit",
)
MAX_BACKOFF_S = 60.0
FORMATS = ALERT_FORMATS
NAMED_INPUTS = 3  # contributing inputs a message names before "..."
# Header values go out as Latin-1; an id is sent with everything but printable ASCII escaped.
_KEY_SAFE = "".join(chr(c) for c in range(0x20, 0x7F) if chr(c) != "%")


def _ended_by(assessment, episode) -> int | None:
    """Index of the window that ends an episode: the first after its last one whose chart of that
    kind has a state (windows without figures neither continue nor end it); None while it lasts."""
    states = assessment.judged[episode.kind]
    return next((i for i in range(episode.last + 1, len(states)) if states[i] is not None), None)


@dataclass(frozen=True)
class Span:
    """An episode by its windows' starts: the first, the last and the one that ended it."""

    episode: Episode
    first: str
    last: str
    until: str | None


@dataclass
class EpisodeView:
    """What the alerts read of a sensor: its episodes (those that may still raise an alert,
    `raising`, and those beside them), a window's row and its residual chart (in alarm, EWMA)."""

    name: str
    spans: list[Span]
    row: Callable[[str], dict]
    residual: Callable[[str], tuple[bool, float | None]]
    limits: object
    raising: Callable[[Span], bool] = lambda span: True


def view_of(assessment) -> EpisodeView:
    """The alerts' view of an assessment (its rows, chart states and episodes), or of a
    sensor's summary (see `assessment.Standing`), which reads only the episodes that may still
    raise one and their windows."""
    if isinstance(assessment, EpisodeView):
        return assessment
    if hasattr(assessment, "episode_view"):
        return assessment.episode_view()
    rows = assessment.rows
    index = {r["start"]: i for i, r in enumerate(rows)}
    spans = []
    for ep in assessment.episodes:
        end = _ended_by(assessment, ep)
        spans.append(
            Span(
                ep,
                rows[ep.first]["start"],
                rows[ep.last]["start"],
                None if end is None else rows[end]["start"],
            )
        )

    def residual(start: str) -> tuple[bool, float | None]:
        state = assessment.states[index[start]]
        return bool(state is not None and state.alarm), None if state is None else state.ewma

    return EpisodeView(
        assessment.sensor.name, spans, lambda start: rows[index[start]], residual, assessment.limits
    )


def _window(row: dict) -> dict:
    out = {k: row[k] for k in WINDOW_TEXT if k in row}
    for k in WINDOW_NUMBERS:
        if k in row:
            v = number(row[k])
            out[k] = None if v != v else (int(v) if k == "samples" else v)
    if "contributors" in row:
        out["contributors"] = [t for t in str(row["contributors"]).split(";") if t]
    return out


def _residual(view: EpisodeView, start: str, since: str | None) -> dict:
    """The residual chart at one window, as an inputs alert carries it."""
    row, limits = view.row(start), view.limits
    alarm, ewma = view.residual(start)
    out: dict[str, object] = {"in_alarm": alarm, "since": since}
    for k in ("bias", "rmse"):
        v = number(row.get(k, ""))
        out[k] = None if v != v else v
    out["ewma"] = ewma
    for k in ("ewma_low", "ewma_high", "rmse_high"):
        out[k] = None if limits is None else getattr(limits, k)
    return out


def message(alert: dict) -> str:
    """The alert in one line: "purge_B: inputs alarm since 2026-03-06 14:00:00 (A, B, C, ...);
    decided by the window ending 2026-03-06 16:00:00"; an inputs alarm is since the sample at
    which its inputs left normal operation where the samples tell it, else since its first
    window's start."""
    names = [str(n) for n in alert.get("contributors") or []]
    shown = ", ".join(names[:NAMED_INPUTS]) + (", ..." if len(names) > NAMED_INPUTS else "")
    window = alert.get("window") or {}
    head = f"{alert.get('sensor')}: {alert.get('kind')} alarm"
    since = alert.get("inputs_left") or alert.get("episode_start")
    if alert.get("event") == "end":
        text = f"{head} over at {alert.get('episode_end')} (since {since})"
    else:
        text = f"{head} since {since}" + (f" ({shown})" if shown else "")
    residual = alert.get("residual")
    if isinstance(residual, dict) and residual.get("in_alarm") is True:
        text += "; residual also in alarm"
    return f"{text}; decided by the window {window.get('start')} to {window.get('end')}"


def alert_events(assessment, since_ms: int | None = None) -> list[dict]:
    """The alerts of one sensor's alarm episodes (an assessment's, see `assessment.assess`, or a
    sensor summary's) that start at or after `since_ms` (a window start): one when an episode
    starts, one when it ends, a residual episode inside an inputs episode carried by it (see
    above). An alert names the episode's contributing inputs as they stand when it is raised."""
    view = view_of(assessment)
    name, out = view.name, []
    episodes = [sp for sp in view.spans if since_ms is None or parse_time(sp.first) >= since_ms]
    inputs = [sp for sp in episodes if sp.episode.kind == "inputs"]
    # Also a residual episode from before `since_ms`: an inputs alert tells it is in alarm.
    residual = [sp for sp in view.spans if sp.episode.kind == "residual"]

    def carrier(start: str):
        # The inputs episode open at a window: from its first window to the one that ends it.
        return next(
            (sp for sp in inputs if sp.first <= start and (sp.until is None or start < sp.until)), None
        )

    def carried(host, start: str) -> dict | None:
        # What an inputs alert at `start` carries: the residual episode in alarm there, else the
        # last one that was in alarm during the inputs episode; None if the residual never was.
        sp = next((r for r in residual if r.first <= start <= r.last), None) or next(
            (r for r in reversed(residual) if r.first < start and r.last >= host.first), None
        )
        return None if sp is None else _residual(view, start, sp.first)

    for sp in episodes:
        if not view.raising(sp):
            continue
        ep, end = sp.episode, sp.until
        start_at, extra = sp.first, {}
        if ep.kind == "residual":
            host = carrier(sp.first)
            if host is not None:
                if host.until is None or sp.last < host.until:
                    continue  # carried by the inputs alerts
                start_at = host.until  # outlasts it: raised where it ends
            extra["carried_by"] = None if host is None else host.episode.start
        events = [("start", start_at)] + ([("end", end)] if end is not None else [])
        for event, at in events:
            row = view.row(at)
            if ep.kind == "inputs":
                # The sample at which the inputs left normal operation, where the samples of
                # the episode's first window tell it.
                left = view.row(sp.first).get("inputs_alarm_at") or None
                extra = {"residual": carried(sp, at), "inputs_left": left}
            out.append(
                {
                    "id": f"{name}/{ep.kind}/{sp.first}/{event}",
                    "event": event,
                    "time": row["end"],
                    "sensor": name,
                    "kind": ep.kind,
                    "episode_start": sp.first,
                    "episode_end": end,
                    "contributors": list(ep.contributors),
                    "window": _window(row),
                    **extra,
                }
            )
            out[-1]["message"] = message(out[-1])
    return out


def _read_lines(path: Path, err=None) -> list[dict]:
    """The alerts (objects with a text `id`) of a JSON-lines file; a last line cut short by a stop
    is cut off the file; any other damaged line is named (file and line) and skipped."""
    try:
        data = path.read_bytes()
    except FileNotFoundError:
        return []
    except OSError as e:
        raise AlertError(
            f"{path}: cannot be read ({e.strerror}); move it away to raise and deliver its alerts again"
        ) from None
    if data and not data.endswith(b"\n"):
        data = data[: data.rfind(b"\n") + 1]
        with open(path, "r+b") as fh:
            fh.truncate(len(data))
    out = []
    for n, line in enumerate(data.splitlines(), 1):
        try:
            item = json.loads(line.decode("utf-8"))
            fault = None if isinstance(item, dict) else "not a JSON object"
        except UnicodeDecodeError:
            fault = "not UTF-8 text"
        except ValueError:
            fault = "not JSON"
        if fault is None and not isinstance(item.get("id"), str):
            fault = "no alert id"
        if fault is not None:
            print(
                f"corvane-kit monitor: {path} line {n}: {fault}; skipped", file=err or sys.stderr, flush=True
            )
            continue
        out.append(item)
    return out


class AlertError(RuntimeError):
    """The alert ledger cannot be used; the message says which file and what to do."""


class AlertLog:
    """Raises each alert once (alerts.jsonl) and hands it to the webhook, if there is one."""

    def __init__(
        self,
        folder,
        webhook: str | None = None,
        timeout: float = 5.0,
        err=None,
        format: str = "json",
        page: str | None = None,
        headers=(),
    ):
        self.folder = Path(folder)
        self.path = self.folder / ALERTS_FILE
        self.err = err or sys.stderr
        self.page = page  # the live page's address, put into each alert raised
        self.alerts = _read_lines(self.path, self.err)
        self.ids = {a["id"] for a in self.alerts}
        # Per sensor, the latest window an alert was raised at: every event before it was raised
        # with it (alerts go out in time order), so a summary reads only the episodes after it.
        self.latest: dict[str, str] = {}
        for a in self.alerts:
            self._seen(a)
        self.sender = None
        if webhook:
            delivered = {d["id"] for d in _read_lines(self.folder / DELIVERED_FILE, self.err)}
            self.sender = WebhookSender(
                webhook, timeout, self.folder / DELIVERED_FILE, self.err, format=format, headers=headers
            )
            for alert in self.alerts:
                if alert["id"] not in delivered:
                    self.sender.send(alert)

    def _seen(self, alert: dict) -> None:
        window = alert.get("window")
        start = window.get("start") if isinstance(window, dict) else None
        sensor = alert.get("sensor")
        if isinstance(start, str) and isinstance(sensor, str) and start > self.latest.get(sensor, ""):
            self.latest[sensor] = start

    def check(self) -> None:
        """Raises AlertError when the webhook's thread could not go on."""
        if self.sender is not None and self.sender.failure:
            raise AlertError(self.sender.failure)

    def update(self, assessments, since_ms: int | None = None, before: dict | None = None) -> list[dict]:
        """Raises the alerts not raised before; returns them in time order. `before` (sensor ->
        window start) holds back a sensor's alerts raised at or after that window."""
        self.check()
        before = before or {}
        views = [
            s.episode_view(self.latest.get(s.sensor.name)) if hasattr(s, "episode_view") else s
            for s in assessments
        ]
        fresh = [
            a
            for s in views
            for a in alert_events(s, since_ms)
            if a["id"] not in self.ids
            and parse_time(a["window"]["start"]) < before.get(a["sensor"], float("inf"))
        ]
        fresh.sort(key=lambda a: (a["time"], a["sensor"], a["kind"], a["event"]))
        for alert in fresh:
            alert["page"] = self.page
        if fresh:
            self.folder.mkdir(parents=True, exist_ok=True)
            with writing(self.path, "alerts file"), open(self.path, "a", encoding="utf-8") as fh:
                for alert in fresh:
                    fh.write(json.dumps(alert, sort_keys=True) + "\n")
                fh.flush()
                os.fsync(fh.fileno())
        for alert in fresh:
            self.ids.add(alert["id"])
            self.alerts.append(alert)
            self._seen(alert)
            if self.sender is not None:
                self.sender.send(alert)
        return fresh

    def close(self, wait: float = 2.0) -> None:
        if self.sender is not None:
            self.sender.close(wait)


def redact(text: str, url: str, secrets=()) -> str:
    """`text` with the URL's path, query and fragment, in every spelling a library prints them
    (as given, quoted, unquoted), replaced by "/..." so that only scheme and host remain; each of
    `secrets` (header values) replaced by "..."."""
    for secret in sorted((s for s in secrets if s), key=len, reverse=True):
        text = text.replace(secret, "...")
    parts = urlsplit(url)
    secret = (
        parts.path
        + (f"?{parts.query}" if parts.query else "")
        + (f"#{parts.fragment}" if parts.fragment else "")
    )
    pieces = {secret, parts.path, parts.query, parts.fragment}
    pieces |= {quote(p, safe="/?=&:#") for p in list(pieces)} | {unquote(p) for p in list(pieces)}
    for piece in sorted((p for p in pieces if p.strip("/?#")), key=len, reverse=True):
        text = text.replace(piece, "/...")
    # Whatever a library calls a URL is cut as well, in case it spelled it some other way.
    return re.sub(r"(url: |https?://[^/\s]+)/\S*", r"\1/...", text)


class WebhookSender:
    """Posts alerts in order on a thread of its own, retrying with a growing pause; each delivery
    (an answer 2xx) is written to the ledger. Redirects are not followed. A failure the thread
    cannot retry (the ledger cannot be written) is kept in `failure` for the run to end on."""

    def __init__(self, url: str, timeout: float, ledger: Path, err=None, format: str = "json", headers=()):
        self.url, self.timeout, self.ledger, self.format = url, timeout, ledger, format
        self.headers = dict(headers)
        # Header values and the parts of them a library might print on their own.
        self._secrets = [v for v in self.headers.values()] + [
            part for v in self.headers.values() for part in v.split() if len(part) >= 8
        ]
        # Messages name the receiver only: the URL's path may hold the receiver's token.
        parts = urlsplit(url)
        self.shown = f"{parts.scheme}://{parts.netloc}"
        self.err = err or sys.stderr
        self.failure: str | None = None
        self._queue: queue.Queue = queue.Queue()
        self._stop = threading.Event()
        self.delivered = 0
        self._thread = threading.Thread(target=self._run, daemon=True, name="corvane-webhook")
        self._thread.start()

    def send(self, alert: dict) -> None:
        self._queue.put(alert)

    def idle(self) -> bool:
        return self._queue.unfinished_tasks == 0

    def close(self, wait: float = 2.0) -> None:
        """Stops after the alerts that can go within `wait` seconds; the rest go after a restart."""
        done = threading.Event()
        for _ in range(int(wait / 0.05)):
            if self.idle() or self.failure or done.wait(0.05):
                break
        self._stop.set()
        self._thread.join(timeout=self.timeout + 1)

    def body(self, alert: dict) -> bytes:
        if self.format == "text":
            page = alert.get("page")
            # The chat services read <...> as links and mentions (<!channel>) and & as an
            # entity: a sensor's name or an input's tag is sent as text, the page as the link.
            text = str(alert.get("message") or message(alert))
            text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            return json.dumps({"text": text + (f" <{page}>" if page else "")}).encode()
        return json.dumps(alert, sort_keys=True).encode()

    def _post(self, alert: dict) -> str | None:
        import requests

        try:
            answer = requests.post(
                self.url,
                data=self.body(alert),
                headers={
                    **self.headers,
                    "Content-Type": "application/json",
                    "Idempotency-Key": quote(alert["id"], safe=_KEY_SAFE),
                },
                timeout=(self.timeout, self.timeout),
                allow_redirects=False,
            )
            answer.close()
        except requests.Timeout:
            return f"no answer within {self.timeout:g} s"
        except Exception as e:  # noqa: BLE001 (said, then tried again: never a dead thread)
            text = " ".join(str(e).split())
            # The system's own reason (connection refused, no route, ...) says most.
            reason = re.search(r"\[Errno -?\d+\] ([^\"')]+)", text)
            return redact(
                f"{type(e).__name__}: {reason.group(1) if reason else text}", self.url, self._secrets
            )[:200]
        if not 200 <= answer.status_code < 300:
            return f"answer {answer.status_code}" + (
                " (redirects are not followed)" if 300 <= answer.status_code < 400 else ""
            )
        return None

    def _run(self) -> None:
        try:
            self._deliver()
        except Exception as e:  # noqa: BLE001 (the run ends on it with this line)
            self.failure = redact(
                f"the webhook {self.shown} stopped: {type(e).__name__}: {' '.join(str(e).split())}",
                self.url,
                self._secrets,
            )
            print(f"corvane-kit monitor: {self.failure}", file=self.err, flush=True)

    def _deliver(self) -> None:
        while not self._stop.is_set():
            try:
                alert = self._queue.get(timeout=0.1)
            except queue.Empty:
                continue
            pause = 1.0
            while not self._stop.is_set():
                problem = self._post(alert)
                if problem is None:
                    try:
                        with (
                            writing(self.ledger, "delivery ledger"),
                            open(self.ledger, "a", encoding="utf-8") as fh,
                        ):
                            fh.write(json.dumps({"id": alert["id"]}) + "\n")
                    except WriteFailed as e:
                        # Delivered all the same; unrecorded, it goes again after a restart
                        # (with the same Idempotency-Key).
                        print(
                            f"corvane-kit monitor: {e} (alert {alert['id']} may be delivered "
                            "again after a restart)",
                            file=self.err,
                            flush=True,
                        )
                    self.delivered += 1
                    break
                print(
                    f"corvane-kit monitor: webhook {self.shown}: alert {alert['id']} not delivered "
                    f"({problem}); trying again in {pause:g} s",
                    file=self.err,
                    flush=True,
                )
                if self._stop.wait(pause):
                    break
                pause = min(pause * 2, MAX_BACKOFF_S)
            self._queue.task_done()
