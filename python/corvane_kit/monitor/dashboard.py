"""`--page HOST:PORT` and `monitor serve DIR`: the monitor's results as a live page.

A small HTTP server (its own thread) reads the folder's windows and DIR/alerts.jsonl as they grow
and renders the fleet table, the latest windows, the alerts and every sensor's charts. The page
asks `/state?v=VERSION` twice a second and swaps in the new content when the version has moved: it
updates without a reload. Read only; it never writes into DIR.

On a loopback address anyone on the machine may read it. Any other address needs an access token
(the CORVANE_MONITOR_TOKEN environment variable, else one made at start; when that variable is set
it is needed on loopback too): requests carry it as
`Authorization: Bearer TOKEN`, or a browser opens the one-time link printed at start, which sets a
cookie holding it. Without it every path answers 401.

    GET /              the page
    GET /state?v=N     {"version", "clock", "body"} (body only when the version is not N)
    GET /windows.json  the stored windows, as rows of column: text
    GET /metrics       the Prometheus text format (see `metrics`)
    GET /login?code=C  the one-time link: sets the cookie, then sends the browser to /
"""
from __future__ import annotations

import csv
import errno
import hmac
import html
import io
import ipaddress
import json
import os
import secrets
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, quote, urlsplit

from corvane_kit.monitor.alerts import ALERTS_FILE
from corvane_kit.platform.plant import format_time

LATEST = 12          # windows listed in the "latest windows" table
ALERTS_SHOWN = 20
POLL_MS = 500
TOKEN_ENV = "CORVANE_MONITOR_TOKEN"
COOKIE = "corvane_token"
PAGE_OPTION = "--page"

SCRIPT = """
<script>
let version = %(version)s;
async function tick() {
  try {
    const answer = await fetch('/state?v=' + version, {cache: 'no-store'});
    const state = await answer.json();
    if (state.version !== version && state.body !== undefined) {
      document.getElementById('live').innerHTML = state.body;
      version = state.version;
    }
  } catch (e) { /* the monitor is restarting: try again */ }
  setTimeout(tick, %(poll)d);
}
setTimeout(tick, %(poll)d);
</script>
"""

EXTRA_CSS = """
.live{background:#f1f8e9;padding:6px 10px;border-radius:4px}
tr.alarm td{color:#c62828}
"""


def read_rows(folder: Path) -> list[dict]:
    """The rows of windows.csv as they stand, without touching the file (a row being written is
    left out)."""
    path = folder / "windows.csv"
    try:
        data = path.read_bytes()
    except FileNotFoundError:
        return []
    data = data[: data.rfind(b"\n") + 1]
    rows = {}
    for row in csv.DictReader(io.StringIO(data.decode("utf-8", errors="replace"))):
        if None in row or any(v is None for v in row.values()):
            continue
        rows[(row["sensor"], row["start"])] = row
    return list(rows.values())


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


def render(fleet, folder: Path, clock_ms: int | None = None) -> str:
    """The page's live content: the fleet table, the latest windows, the alerts, the charts."""
    from corvane_kit.monitor import html as report
    from corvane_kit.monitor import normal_windows
    from corvane_kit.monitor.engine import assess
    from corvane_kit.monitor.report_view import sensor_view

    rows = read_rows(folder)
    by_sensor: dict[str, list[dict]] = {s.name: [] for s in fleet.sensors}
    for row in rows:
        if row["sensor"] in by_sensor:
            by_sensor[row["sensor"]].append(row)
    # The limits the run pooled from the fleet's normal data, as the alerts and the report use.
    normal = normal_windows.of_folder(fleet, folder)
    assessments = [assess(s, by_sensor[s.name], normal.get(s.name)) for s in fleet.sensors]
    # The same view of each sensor as the report's, so both pages say the same.
    views = [sensor_view(a) for a in assessments]
    alerts = read_alerts(folder)
    latest = sorted((r for a in assessments for r in a.rows), key=lambda r: (r["end"], r["sensor"]))
    clock = format_time(clock_ms) if clock_ms is not None else "-"
    last = latest[-1]["end"] if latest else "-"
    out = [f'<p class="live meta">plant clock <b>{clock}</b>; {len(rows)} windows stored, the '
           f'latest ending {html.escape(last)}; {len(alerts)} alert(s)</p>',
           report.fleet_table(views), "<h2>Latest windows</h2>",
           "<table><tr><th>sensor</th><th>start</th><th>end</th><th>status</th><th>alarm</th>"
           "<th>RMSE</th><th>bias</th><th>samples</th><th>contributing inputs</th></tr>"]
    for r in reversed(latest[-LATEST:]):
        out.append(f'<tr class="{html.escape(r["status"])}" data-window="{html.escape(r["sensor"])}'
                   f' {html.escape(r["start"])}"><td>{html.escape(r["sensor"])}</td>'
                   f'<td>{html.escape(r["start"])}</td><td>{html.escape(r["end"])}</td>'
                   f'<td>{html.escape(r["status"])}</td><td>{html.escape(r["alarm_kind"])}</td>'
                   f'<td class="num">{html.escape(r["rmse"])}</td>'
                   f'<td class="num">{html.escape(r["bias"])}</td>'
                   f'<td class="num">{html.escape(r["samples"])}</td>'
                   f'<td>{html.escape(r.get("contributors", "").replace(";", ", "))}</td></tr>')
    out.append("</table><h2>Alerts</h2>")
    if alerts:
        out.append("<table><tr><th>time</th><th>sensor</th><th>kind</th><th>event</th>"
                   "<th>inputs</th></tr>")
        for a in reversed(alerts[-ALERTS_SHOWN:]):
            out.append(f'<tr data-alert="{html.escape(str(a.get("id")))}">'
                       f'<td>{html.escape(str(a.get("time")))}</td>'
                       f'<td>{html.escape(str(a.get("sensor")))}</td>'
                       f'<td>{html.escape(_kind(a))}</td>'
                       f'<td>{html.escape(str(a.get("event")))}</td>'
                       f'<td>{html.escape(", ".join(map(str, a.get("contributors") or [])))}</td></tr>')
        out.append("</table>")
    else:
        out.append("<p>none so far</p>")
    out += [report.sensor_section(v) for v in views]
    return "\n".join(out)


def _kind(alert: dict) -> str:
    # An inputs alert that carries a residual alarm says so: there is no residual alert for it.
    residual = alert.get("residual")
    carried = isinstance(residual, dict) and residual.get("in_alarm") is True
    return f"{alert.get('kind')}{' (+ residual)' if carried else ''}"


class PageError(OSError):
    """The page cannot be served where it was asked; the message says what to change."""

    def __str__(self) -> str:
        return self.strerror


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class Dashboard:
    """Serves the live page of the results in `folder` on (host, port); port 0 picks a free one.
    `token`: the access token (default: CORVANE_MONITOR_TOKEN, else one made here on any address
    but loopback); when there is one, every request needs it. `clock_ms` (set by the caller) is
    the plant's clock; `started` (time.time()) when the run began, for the metrics."""

    def __init__(self, fleet, folder, host: str = "127.0.0.1", port: int = 0, *,
                 token: str | None = None, option: str = PAGE_OPTION, started: float | None = None):
        self.fleet, self.folder = fleet, Path(folder)
        self.host, self.port = host, port
        self.option = option
        self.clock_ms: int | None = None
        self.started = started
        # A token set for the site holds on every address; loopback alone goes without one.
        token = token or os.environ.get(TOKEN_ENV) or (
            None if is_loopback(host) else secrets.token_urlsafe(32))
        self._access = token
        # The one-time link's code: good for one browser, then spent.
        self._code = secrets.token_urlsafe(24) if token else None
        self._lock = threading.Lock()
        self._seen = None
        # Versions are unique to this server: a page left open across a restart of the monitor
        # never mistakes the new server's content for what it shows.
        self._token = os.urandom(4).hex()
        self._version = 0
        self._body = ""
        self._server = None
        self._thread = None
        self.metrics = None

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}/"

    @property
    def needs_token(self) -> bool:
        return self._access is not None

    def announce(self) -> str:
        """The line that tells where the page is (with the one-time link, when a token is needed)."""
        if not self.needs_token:
            return f"live page: {self.url}"
        return (f"live page: {self.url} (access token needed: open the one-time link "
                f"{self.url}login?code={self._code} or send 'Authorization: Bearer' with "
                f"{TOKEN_ENV})")

    def allowed(self, headers) -> bool:
        """Whether a request carries the access token (header or cookie), in constant time."""
        if self._access is None:
            return True
        offered = []
        kind, _, value = (headers.get("Authorization") or "").partition(" ")
        if kind.lower() == "bearer":
            offered.append(value.strip())
        for part in (headers.get("Cookie") or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == COOKIE:
                offered.append(value)
        return any(_same(v, self._access) for v in offered)

    def redeem(self, code: str) -> bool:
        """Spends the one-time code; True if it was the right one and not spent before."""
        with self._lock:
            if self._code is None or not _same(code, self._code):
                return False
            self._code = None
            return True

    def changed(self) -> None:
        """Tells the page that results moved (it also sees the files change by itself)."""
        with self._lock:
            self._seen = None

    def state(self) -> tuple[str, str]:
        """(version, body): the body is rendered again when the files or the clock changed."""
        with self._lock:
            marks = []
            for name in ("windows.csv", ALERTS_FILE):
                try:
                    st = (self.folder / name).stat()
                    marks.append((st.st_mtime_ns, st.st_size))
                except FileNotFoundError:
                    marks.append(None)
            seen = (tuple(marks), self.clock_ms)
            if seen != self._seen:
                self._body = render(self.fleet, self.folder, self.clock_ms)
                self._seen = seen
                self._version += 1
            return f"{self._token}.{self._version}", self._body

    def page(self) -> str:
        from corvane_kit.monitor import html as report
        from corvane_kit.monitor.report_view import BIAS_SIGN, MEANING

        version, body = self.state()
        meanings = "".join(f"<dt>{html.escape(k)} alarm</dt><dd>{html.escape(m)}</dd>"
                           for k, m in MEANING.items())
        return ("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                f"<title>Soft-sensor fleet monitor (live)</title><style>{report.CSS}{EXTRA_CSS}"
                "</style></head><body><h1>Soft-sensor fleet monitor <small>live</small></h1>"
                f'<p class="meta">fleet {html.escape(Path(self.fleet.source).name)}, '
                f"{len(self.fleet.sensors)} sensors; this page updates itself as windows arrive.</p>"
                f"<dl>{meanings}<dt>bias</dt><dd>{html.escape(BIAS_SIGN)}</dd></dl>"
                f'<div id="live">{body}</div>'
                + SCRIPT % {"version": json.dumps(version), "poll": POLL_MS} + "</body></html>\n")

    def metrics_text(self) -> bytes:
        from corvane_kit.monitor.metrics import FolderMetrics, exposition

        if self.metrics is None:
            self.metrics = FolderMetrics(self.fleet, self.folder, clock=lambda: self.clock_ms,
                                         started=self.started)
        return exposition(self.metrics)

    def start(self) -> "Dashboard":
        dashboard = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"
            timeout = 10

            def do_GET(self):  # noqa: N802 (http.server naming)
                url = urlsplit(self.path)
                try:
                    if url.path == "/login" and dashboard.needs_token:
                        code = parse_qs(url.query).get("code", [""])[0]
                        if not dashboard.redeem(code):
                            return self._refuse("this one-time link is not valid or was used "
                                                "already; restart the page for a new one")
                        return self._send(303, b"", "text/plain; charset=utf-8", {
                            "Location": "/",
                            "Set-Cookie": f"{COOKIE}={quote(dashboard._access, safe='')}; "
                                          "HttpOnly; SameSite=Strict; Path=/"})
                    if not dashboard.allowed(self.headers):
                        return self._refuse("an access token is needed (see the page's start "
                                            "line)")
                    if url.path == "/":
                        return self._send(200, dashboard.page().encode(), "text/html; charset=utf-8")
                    if url.path == "/state":
                        version, body = dashboard.state()
                        seen = parse_qs(url.query).get("v", [""])[0]
                        payload = {"version": version, "clock": dashboard.clock_ms}
                        if seen != version:
                            payload["body"] = body
                        return self._send(200, json.dumps(payload).encode(), "application/json")
                    if url.path == "/windows.json":
                        rows = read_rows(dashboard.folder)
                        return self._send(200, json.dumps(rows).encode(), "application/json")
                    if url.path == "/metrics":
                        from prometheus_client import CONTENT_TYPE_LATEST

                        return self._send(200, dashboard.metrics_text(), CONTENT_TYPE_LATEST)
                    self._send(404, b"not found\n", "text/plain; charset=utf-8")
                except (ConnectionError, TimeoutError):
                    self.close_connection = True
                except Exception as e:  # noqa: BLE001 (the page says it; the monitor goes on)
                    text = f"the live page failed: {type(e).__name__}: {e}\n"
                    self._send(500, text.encode(), "text/plain; charset=utf-8")

            def _refuse(self, why: str):
                self._send(401, f"401: {why}\n".encode(), "text/plain; charset=utf-8",
                           {"WWW-Authenticate": 'Bearer realm="corvane-monitor"'})

            def _send(self, status, body, ctype, extra=None):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.send_header("X-Content-Type-Options", "nosniff")
                for k, v in (extra or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, fmt, *args):
                pass

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True
            address_family = socket.AF_INET6 if ":" in dashboard.host else socket.AF_INET

        try:
            self._server = Server((self.host, self.port), Handler)
        except OSError as e:
            shown = self.url.removeprefix("http://").rstrip("/")
            if e.errno == errno.EADDRINUSE:
                why = "the address is in use (another monitor or program listens there)"
            elif e.errno == errno.EADDRNOTAVAIL:
                why = "no interface of this machine has that address"
            elif e.errno == errno.EACCES:
                why = "ports below 1024 need privileges"
            else:
                why = e.strerror or str(e)
            raise PageError(e.errno, f"the live page cannot listen on {shown}: {why}; choose "
                                     f"another with {self.option} HOST:PORT (port 0 picks a free "
                                     "one)") from None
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

    def __enter__(self) -> "Dashboard":
        return self if self._server is not None else self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def _same(offered: str, expected: str) -> bool:
    return hmac.compare_digest(offered.encode("utf-8", "surrogatepass"),
                               expected.encode("utf-8", "surrogatepass"))


def parse_address(text: str, option: str = PAGE_OPTION) -> tuple[str, int]:
    """HOST:PORT (IPv6 as [ADDR]:PORT); port 0 picks a free one."""
    host, sep, port = text.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if not sep or not host or not port.isdigit() or not 0 <= int(port) <= 65535:
        raise ValueError(f"{option} {text!r} is not HOST:PORT (e.g. 127.0.0.1:8050)")
    return host, int(port)
