"""`--serve-report HOST:PORT`: the monitor's report as a live page.

A small HTTP server (its own thread) reads DIR/windows.csv and DIR/alerts.jsonl as they grow and
renders the fleet table, the latest windows, the alerts and every sensor's charts. The page asks
`/state?v=VERSION` twice a second and swaps in the new content when the version has moved: it
updates without a reload. Read only; it never writes into DIR. It has no log-in: keep it on
loopback or behind the site's own proxy.

    GET /              the page
    GET /state?v=N     {"version", "clock", "body"} (body only when the version is not N)
    GET /windows.json  the stored windows, as rows of column: text
"""
from __future__ import annotations

import html
import json
import os
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from corvane_kit.monitor.alerts import ALERTS_FILE
from corvane_kit.monitor.store import StoreReader
from corvane_kit.platform.plant import format_time

LATEST = 12          # windows listed in the "latest windows" table
ALERTS_SHOWN = 20
POLL_MS = 500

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
    """The folder's stored rows as they stand, read beside the run that writes them."""
    from corvane_kit.monitor.store import StoreReader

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


def render(fleet, folder: Path, clock_ms: int | None = None) -> str:
    """The page's live content: the fleet table, the latest windows, the alerts, the charts."""
    from corvane_kit.monitor import html as report
    from corvane_kit.monitor import normal_windows
    from corvane_kit.monitor.assessment import assess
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
        self._body = ""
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

    def state(self) -> tuple[str, str]:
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

    def start(self) -> "Dashboard":
        dashboard = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"
            timeout = 10

            def do_GET(self):  # noqa: N802 (http.server naming)
                url = urlsplit(self.path)
                try:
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
