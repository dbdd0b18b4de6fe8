"""`--serve-report HOST:PORT`: the monitor's report as a live page.

A small HTTP server (its own thread) reads the folder's store and DIR/alerts.jsonl as they grow and
renders the fleet table, the latest windows, the alerts and every sensor's charts. The page asks
`/state?v=VERSION` twice a second and swaps in the new content when the version has moved: it
updates without a reload. Read only; it never writes into DIR. It has no log-in: keep it on
loopback or behind the site's own proxy.

    GET /              the page (?span=all: the charts over the whole history, not the recent part)
    GET /state?v=N     {"version", "clock", "body"} (body only when the version is not N; span too)
    GET /windows.json  the stored windows, as rows of column: text
"""
from __future__ import annotations

import json
import os
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from corvane_kit.monitor.alerts import ALERTS_FILE
from corvane_kit.monitor.store import StoreReader
from corvane_kit.platform.plant import format_time, parse_time

LATEST = 12          # windows listed in the "latest windows" table
ALERTS_SHOWN = 20
POLL_MS = 500

def read_rows(folder: Path) -> list[dict]:
    """The folder's stored rows as they stand, read beside the run that writes them."""
    with StoreReader(folder) as reader:
        return list(reader.rows())


def read_alerts(folder: Path) -> list[dict]:
    try:
        data = (folder / ALERTS_FILE).read_bytes()
    except FileNotFoundError:
        return []
    out = []
    for line in data[: data.rfind(b"\n") + 1].decode("utf-8", errors="replace").splitlines():
        try:
            item = json.loads(line)
        except ValueError:
            continue
        if isinstance(item, dict):
            out.append(item)
    return out


SPANS = ("recent", "all")


def render(fleet, folder: Path, clock_ms: int | None = None, span: str = "recent") -> str:
    """The page's live content: the fleet table, the latest windows, the alerts, the charts
    (`span` "recent": the windows after the baseline, the baseline in figures; "all": every one)."""
    from corvane_kit.monitor import normal_windows
    from corvane_kit.monitor.assessment import assess
    from corvane_kit.monitor.html import template
    from corvane_kit.monitor.report_view import fmt, made_note, sensor_view, short_time
    from corvane_kit.monitor.store import number

    rows = read_rows(folder)
    by_sensor: dict[str, list[dict]] = {s.name: [] for s in fleet.sensors}
    for row in rows:
        if row["sensor"] in by_sensor:
            by_sensor[row["sensor"]].append(row)
    # The limits the run pooled from the fleet's normal data, as the alerts and the report use.
    normal = normal_windows.of_folder(fleet, folder)
    assessments = [assess(s, by_sensor[s.name], normal.get(s.name)) for s in fleet.sensors]
    # The same view of each sensor as the report's, so both pages say the same.
    views = [sensor_view(a, recent=span != "all") for a in assessments]
    computing = []
    for a, v in zip(assessments, views):
        # Limits from part of the baseline would change as the rest arrives: none are shown yet.
        wanted = len(a.sensor.windows(*a.sensor.baseline))
        have = sum(a.sensor.in_baseline(parse_time(r["start"]), parse_time(r["end"])) for r in a.rows)
        if have < wanted:
            v.state, v.kind, v.since = "computing limits", "", ""
            computing.append(f"{a.sensor.name} {have} of {wanted} baseline windows")
    alerts = read_alerts(folder)
    latest = sorted((r for a in assessments for r in a.rows), key=lambda r: (r["end"], r["sensor"]))
    shown = [{**r, "start_shown": short_time(r["start"]), "end_shown": short_time(r["end"])[11 if r["end"][:10] == r["start"][:10] else 0:],
              "rmse": fmt(number(r["rmse"])), "bias": fmt(number(r["bias"])),
              # The inputs that made an alarm: an ok window names none.
              "contributors": r.get("contributors", "").replace(";", ", ")
              if r["status"] == "alarm" else ""}
             for r in reversed(latest[-LATEST:])]
    listed = [{"id": str(a.get("id")), "time": short_time(str(a.get("time"))), "sensor": str(a.get("sensor")),
               "kind": _kind(a), "event": str(a.get("event")),
               "contributors": ", ".join(map(str, a.get("contributors") or [])),
               "message": str(a.get("message") or "")}
              for a in reversed(alerts[-ALERTS_SHOWN:])]
    return template("live_body.html.j2").render(
        clock=format_time(clock_ms) if clock_ms is not None else "", stored=len(rows),
        last=short_time(latest[-1]["end"]) if latest else "", alerts=listed,
        with_message=any(a["message"] for a in listed), computing="; ".join(computing),
        views=views, latest=shown, made=made_note())


def live_page(fleet, version: str, body: str, span: str = "recent") -> str:
    """The whole live page around its content `body` (rendered by `render`)."""
    from markupsafe import Markup

    from corvane_kit.monitor.html import template
    from corvane_kit.monitor.report_view import BIAS_SIGN, MEANING

    return template("live.html.j2").render(
        fleet_name=Path(fleet.source).name, sensors=len(fleet.sensors), meanings=MEANING,
        bias_sign=BIAS_SIGN, body=Markup(body), version=version, span=span, poll=POLL_MS)


def _kind(alert: dict) -> str:
    # An inputs alert that carries a residual alarm says so: there is no residual alert for it.
    residual = alert.get("residual")
    carried = isinstance(residual, dict) and residual.get("in_alarm") is True
    return f"{alert.get('kind')}{' (+ residual)' if carried else ''}"


class Dashboard:
    """Serves the live page of the results in `folder` on (host, port); port 0 picks a free one."""

    def __init__(self, fleet, folder, host: str = "127.0.0.1", port: int = 0):
        self.fleet, self.folder = fleet, Path(folder)
        self.host, self.port = host, port
        self.clock_ms: int | None = None
        self._lock = threading.Lock()
        self._seen = None
        self._store = StoreReader(self.folder)      # its data version moves with each commit
        # Versions are unique to this server: a page left open across a restart of the monitor
        # never mistakes the new server's content for what it shows.
        self._token = os.urandom(4).hex()
        self._version = 0
        self._body: dict[str, str] = {}
        self._server = None
        self._thread = None

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}/"

    def changed(self) -> None:
        """Tells the page that results moved (it also sees the files change by itself)."""
        with self._lock:
            self._seen = None

    def state(self, span: str = "recent") -> tuple[str, str]:
        """(version, body): the body is rendered again when the files or the clock changed."""
        with self._lock:
            try:
                st = (self.folder / ALERTS_FILE).stat()
                alerts = (st.st_mtime_ns, st.st_size)
            except FileNotFoundError:
                alerts = None
            marks = [self._store.version(), alerts]
            seen = (tuple(marks), self.clock_ms)
            if seen != self._seen:
                self._body = {}
                self._seen = seen
                self._version += 1
            span = span if span in SPANS else SPANS[0]
            if span not in self._body:
                self._body[span] = render(self.fleet, self.folder, self.clock_ms, span)
            return f"{self._token}.{self._version}", self._body[span]

    def page(self, span: str = "recent") -> str:
        span = span if span in SPANS else SPANS[0]
        version, body = self.state(span)
        return live_page(self.fleet, version, body, span)

    def start(self) -> "Dashboard":
        dashboard = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"
            timeout = 10

            def do_GET(self):  # noqa: N802 (http.server naming)
                url = urlsplit(self.path)
                try:
                    span = parse_qs(url.query).get("span", [SPANS[0]])[0]
                    if url.path == "/":
                        return self._send(200, dashboard.page(span).encode(),
                                          "text/html; charset=utf-8")
                    if url.path == "/state":
                        version, body = dashboard.state(span)
                        seen = parse_qs(url.query).get("v", [""])[0]
                        payload = {"version": version, "clock": dashboard.clock_ms}
                        if seen != version:
                            payload["body"] = body
                        return self._send(200, json.dumps(payload).encode(), "application/json")
                    if url.path == "/windows.json":
                        rows = read_rows(dashboard.folder)
                        return self._send(200, json.dumps(rows).encode(), "application/json")
                    self._send(404, b"not found\n", "text/plain; charset=utf-8")
                except (ConnectionError, TimeoutError):
                    self.close_connection = True
                except Exception as e:  # noqa: BLE001 (the page says it; the monitor goes on)
                    text = f"the live page failed: {type(e).__name__}: {e}\n"
                    self._send(500, text.encode(), "text/plain; charset=utf-8")

            def _send(self, status, body, ctype):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, fmt, *args):
                pass

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True
            address_family = socket.AF_INET6 if ":" in dashboard.host else socket.AF_INET

        self._server = Server((self.host, self.port), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True,
                                        name="corvane-dashboard")
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = None
        self._store.close()

    def __enter__(self) -> "Dashboard":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def parse_address(text: str) -> tuple[str, int]:
    """HOST:PORT (IPv6 as [ADDR]:PORT); port 0 picks a free one."""
    host, sep, port = text.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if not sep or not host or not port.isdigit() or not 0 <= int(port) <= 65535:
        raise ValueError(f"--serve-report {text!r} is not HOST:PORT (e.g. 127.0.0.1:8050)")
    return host, int(port)
