"""`--page HOST:PORT` and `monitor serve DIR`: the monitor's results as a live page.

A small HTTP server (its own thread) reads the folder's store and DIR/alerts.jsonl as they grow and
renders the fleet table, the latest windows, the alerts and every sensor's charts. The page asks
`/state?v=VERSION` twice a second and swaps in the new content when the version has moved: it
updates without a reload. Read only; it never writes into DIR.

On a loopback address anyone on the machine may read it. Any other address needs an access token
(the CORVANE_MONITOR_TOKEN environment variable, else one made at start; when that variable is set
it is needed on loopback too): requests carry it as
`Authorization: Bearer TOKEN`, or a browser opens the one-time link printed at start, which sets a
cookie holding it. Without it every path answers 401.

    GET /              the page (?span=all: the charts over the whole history, not the recent part)
    GET /state?v=N     {"version", "clock", "body"} (body only when the version is not N; span too)
    GET /windows.json  the stored windows, as rows of column: text
    GET /metrics       the Prometheus text format (see `metrics`)
    GET /login?code=C  the one-time link: sets the cookie, then sends the browser to /
"""

from __future__ import annotations

import errno
import hmac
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
from corvane_kit.monitor.ledger import last_lines
from corvane_kit.monitor.store import StoreReader
from corvane_kit.vocabulary import format_time

LATEST = 12  # windows listed in the "latest windows" table
ALERTS_SHOWN = 20
ROWS_CHUNK = 1 << 18  # bytes of /windows.json written at a time
POLL_MS = 500
TOKEN_ENV = "CORVANE_MONITOR_TOKEN"
COOKIE = "corvane_token"
PAGE_OPTION = "--page"


def read_rows(folder: Path) -> list[dict]:
    """The folder's stored rows as they stand, read beside the run that writes them."""
    with StoreReader(folder) as reader:
        return list(reader.rows())


def read_alerts(folder: Path, n: int = ALERTS_SHOWN) -> list[dict]:
    """The latest `n` alerts raised, read from the ledger's end."""
    return last_lines(folder / ALERTS_FILE, n)


SPANS = ("recent", "all")


def render(
    fleet, folder: Path, clock_ms: int | None = None, span: str = "recent", routes: dict | None = None
) -> str:
    """The page's live content: the fleet table, the latest windows, the alerts, the charts
    (`span` "recent": the windows after the baseline, the baseline in figures; "all": every one).
    `routes`: sensor -> why its windows go through TensorFlow (engine.native_routes)."""
    from corvane_kit.monitor import normal_windows
    from corvane_kit.monitor.html import template
    from corvane_kit.monitor.report_view import fmt, made_note, sensor_view, short_time
    from corvane_kit.monitor.store import number
    from corvane_kit.monitor.summaries import standing

    # The limits the run pooled from the fleet's normal data, as the alerts and the report use.
    normal = normal_windows.of_folder(fleet, folder)
    # Each sensor from its kept state and the rows stored after it; the charts, the latest
    # windows and the episodes read from the store: bounded whatever the history.
    with StoreReader(folder) as reader, reader.snapshot():
        summaries = [standing(reader, s, normal.get(s.name)) for s in fleet.sensors]
        # The same view of each sensor as the report's, so both pages say the same.
        views = [
            sensor_view(a, recent=span != "all", tensorflow=(routes or {}).get(a.sensor.name))
            for a in summaries
        ]
        by_name = {a.sensor.name: a for a in summaries}
        latest = [
            (by_name[r["sensor"]].source.row(r["start"]) if r["sensor"] in by_name else None) or r
            for r in reader.latest(LATEST)
        ]
    computing = []
    for a, v in zip(summaries, views, strict=True):
        # Limits from part of the baseline would change as the rest arrives: none are shown yet.
        wanted = len(a.sensor.windows(*a.sensor.baseline))
        have = a.in_baseline
        if have < wanted:
            v.state, v.kind, v.since = "computing limits", "", ""
            v.baseline_flag = ""  # judged once the whole baseline is in
            computing.append(f"{a.sensor.name} {have} of {wanted} baseline windows")
    alerts = read_alerts(folder, ALERTS_SHOWN + 1)  # one more: whether there are more than are listed
    shown = [
        {
            **r,
            "start_shown": short_time(r["start"]),
            "end_shown": short_time(r["end"])[11 if r["end"][:10] == r["start"][:10] else 0 :],
            "rmse": fmt(number(r["rmse"])),
            "bias": fmt(number(r["bias"])),
            # The inputs that made an alarm: an ok window names none.
            "contributors": r.get("contributors", "").replace(";", ", ") if r["status"] == "alarm" else "",
        }
        for r in reversed(latest)
    ]
    # One time for one alarm: the episode's start, and the window that decided the alert, labelled
    # as such (a line written before alerts carried them shows its time as the deciding end).
    listed = [
        {
            "id": str(a.get("id")),
            "since": short_time(str(a.get("inputs_left") or a.get("episode_start") or a.get("time"))),
            "decided": _deciding_window(a),
            "sensor": str(a.get("sensor")),
            "kind": _kind(a),
            "event": str(a.get("event")),
            "contributors": ", ".join(map(str, a.get("contributors") or [])),
            "message": str(a.get("message") or ""),
        }
        for a in reversed(alerts[-ALERTS_SHOWN:])
    ]
    return template("live_body.html.j2").render(
        clock=format_time(clock_ms) if clock_ms is not None else "",
        stored=sum(a.windows for a in summaries),
        last=short_time(latest[-1]["end"]) if latest else "",
        alerts=listed,
        alerts_more=len(alerts) > ALERTS_SHOWN,
        with_message=any(a["message"] for a in listed),
        computing="; ".join(computing),
        views=views,
        latest=shown,
        made=made_note(),
    )


def live_page(fleet, version: str, body: str, span: str = "recent") -> str:
    """The whole live page around its content `body` (rendered by `render`)."""
    from markupsafe import Markup

    from corvane_kit.monitor.html import template
    from corvane_kit.monitor.report_view import BIAS_SIGN, meanings

    return template("live.html.j2").render(
        fleet_name=Path(fleet.source).name,
        sensors=len(fleet.sensors),
        meanings=meanings(),
        bias_sign=BIAS_SIGN,
        body=Markup(body),
        version=version,
        span=span,
        poll=POLL_MS,
        alerts_shown=ALERTS_SHOWN,
    )


def _deciding_window(alert: dict) -> str:
    from corvane_kit.monitor.report_view import short_time

    window = alert.get("window")
    if not isinstance(window, dict):
        window = {}
    if window.get("start") and window.get("end"):
        return f"{short_time(str(window['start']))} to {short_time(str(window['end']))}"
    return f"ending {short_time(str(alert.get('time')))}"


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

    def __init__(
        self,
        fleet,
        folder,
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        token: str | None = None,
        option: str = PAGE_OPTION,
        started: float | None = None,
    ):
        self.fleet, self.folder = fleet, Path(folder)
        self.host, self.port = host, port
        self.option = option
        self.clock_ms: int | None = None
        self.started = started
        self._routes: dict | None = None  # sensor -> why it takes the TensorFlow route
        # A token set for the site holds on every address; loopback alone goes without one.
        token = (
            token or os.environ.get(TOKEN_ENV) or (None if is_loopback(host) else secrets.token_urlsafe(32))
        )
        self._access = token
        # The one-time link's code: good for one browser, then spent.
        self._code = secrets.token_urlsafe(24) if token else None
        self._lock = threading.Lock()
        self._seen = None
        self._store = StoreReader(self.folder)  # its data version moves with each commit
        # Versions are unique to this server: a page left open across a restart of the monitor
        # never mistakes the new server's content for what it shows.
        self._token = os.urandom(4).hex()
        self._version = 0
        self._body: dict[str, str] = {}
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
        return (
            f"live page: {self.url} (access token needed: open the one-time link "
            f"{self.url}login?code={self._code} or send 'Authorization: Bearer' with "
            f"{TOKEN_ENV})"
        )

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
                if self._routes is None:
                    from corvane_kit.monitor.engine import native_routes

                    self._routes = native_routes(self.fleet.sensors)
                self._body[span] = render(self.fleet, self.folder, self.clock_ms, span, self._routes)
            return f"{self._token}.{self._version}", self._body[span]

    def page(self, span: str = "recent") -> str:
        span = span if span in SPANS else SPANS[0]
        version, body = self.state(span)
        return live_page(self.fleet, version, body, span)

    def metrics_text(self) -> bytes:
        from corvane_kit.monitor.metrics import FolderMetrics, exposition

        if self.metrics is None:
            self.metrics = FolderMetrics(
                self.fleet, self.folder, clock=lambda: self.clock_ms, started=self.started
            )
        return exposition(self.metrics)

    def start(self) -> Dashboard:
        dashboard = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"
            timeout = 10

            def do_GET(self):
                url = urlsplit(self.path)
                try:
                    if url.path == "/login" and dashboard.needs_token:
                        code = parse_qs(url.query).get("code", [""])[0]
                        if not dashboard.redeem(code):
                            return self._refuse(
                                "this one-time link is not valid or was used "
                                "already; restart the page for a new one"
                            )
                        return self._send(
                            303,
                            b"",
                            "text/plain; charset=utf-8",
                            {
                                "Location": "/",
                                "Set-Cookie": f"{COOKIE}={quote(dashboard._access, safe='')}; "
                                "HttpOnly; SameSite=Strict; Path=/",
                            },
                        )
                    if not dashboard.allowed(self.headers):
                        return self._refuse("an access token is needed (see the page's start line)")
                    span = parse_qs(url.query).get("span", [SPANS[0]])[0]
                    if url.path == "/":
                        return self._send(200, dashboard.page(span).encode(), "text/html; charset=utf-8")
                    if url.path == "/state":
                        version, body = dashboard.state(span)
                        seen = parse_qs(url.query).get("v", [""])[0]
                        payload = {"version": version, "clock": dashboard.clock_ms}
                        if seen != version:
                            payload["body"] = body
                        return self._send(200, json.dumps(payload).encode(), "application/json")
                    if url.path == "/windows.json":
                        return self._send_rows(dashboard.folder)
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
                self._send(
                    401,
                    f"401: {why}\n".encode(),
                    "text/plain; charset=utf-8",
                    {"WWW-Authenticate": 'Bearer realm="corvane-monitor"'},
                )

            def _send_rows(self, folder: Path) -> None:
                # Streamed from the store's cursor, the end of the body marked by closing the
                # connection (HTTP/1.0): memory stays flat however many windows there are.
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Cache-Control", "no-store")
                self.send_header("X-Content-Type-Options", "nosniff")
                self.end_headers()
                with StoreReader(folder) as reader, reader.snapshot():
                    parts, size, sep = [b"["], 1, b""
                    for row in reader.rows():
                        text = sep + json.dumps(row).encode()
                        parts.append(text)
                        size, sep = size + len(text), b","
                        if size >= ROWS_CHUNK:
                            self.wfile.write(b"".join(parts))
                            parts, size = [], 0
                    parts.append(b"]")
                    self.wfile.write(b"".join(parts))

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
            raise refusal(self.host, self.port, e, self.option) from None
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(
            target=self._server.serve_forever,
            kwargs={"poll_interval": 0.1},
            daemon=True,
            name="corvane-dashboard",
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = None
        self._store.close()

    def __enter__(self) -> Dashboard:
        return self if self._server is not None else self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def refusal(host: str, port: int, error: OSError, option: str = PAGE_OPTION) -> PageError:
    """The one line for an address the page cannot listen on, naming the option to change."""
    shown = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    if error.errno == errno.EADDRINUSE:
        why = "the address is in use (another monitor or program listens there)"
    elif error.errno == errno.EADDRNOTAVAIL:
        why = "no interface of this machine has that address"
    elif error.errno == errno.EACCES:
        why = "ports below 1024 need privileges"
    else:
        why = error.strerror or str(error)
    return PageError(
        error.errno,
        f"the live page cannot listen on {shown}: {why}; choose another "
        f"with {option} HOST:PORT (port 0 picks a free one)",
    )


def check_listen(host: str, port: int, option: str = PAGE_OPTION) -> None:
    """Refuses, before any long work, an address the page could not listen on. Port 0 is always
    free; what is free now may still be taken before the page starts (that start says so)."""
    if port == 0:
        return
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the page's server
        try:
            probe.bind((host, port))
        except OSError as e:
            raise refusal(host, port, e, option) from None


def _same(offered: str, expected: str) -> bool:
    return hmac.compare_digest(
        offered.encode("utf-8", "surrogatepass"), expected.encode("utf-8", "surrogatepass")
    )


def parse_address(text: str, option: str = PAGE_OPTION) -> tuple[str, int]:
    """HOST:PORT (IPv6 as [ADDR]:PORT); port 0 picks a free one."""
    host, sep, port = text.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if not sep or not host or not port.isdigit() or not 0 <= int(port) <= 65535:
        raise ValueError(f"{option} {text!r} is not HOST:PORT (e.g. 127.0.0.1:8050)")
    return host, int(port)
