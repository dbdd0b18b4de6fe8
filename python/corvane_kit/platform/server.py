"""HTTP listeners of the simulated platform: historian on (addr, 9000), cleaning service on (addr, free port)."""

from __future__ import annotations

import errno
import json
import os
import random
import socket
import socketserver
import struct
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl

from .cleaning import RequestError, clean
from .historian import sample_rows
from .plant import PlantData

HISTORIAN, CLEANING = "historian", "cleaning"
SERVICES = (HISTORIAN, CLEANING)
HISTORIAN_PORT = 9000  # fixed by the client
HISTORIAN_PATH = "/ulowebapi/ulotime/GetSamplingValueArrayFloat"
CLEANING_PATH = "/ulowebapi/ulotime/GetCleaningData"
JSON_TYPE = "application/json; charset=utf-8"

# Fault mode -> allowed options with their defaults.
FAULT_MODES: dict[str, dict[str, object]] = {
    "down": {},
    "error500": {},
    "not_json": {},
    "wrong_shape": {"variant": None},
    "ragged": {},
    "nulls": {"every": 3},
    "json_string": {},
    "no_rows": {},
    "delay": {"seconds": 1.0},
    "reset": {"after": None},
    "truncated": {"missing": 1000},
    "huge": {"size": 8 * 1024 * 1024},
    "invalid_utf8": {},
}
MAX_DELAY_S = 10.0
MAX_HUGE_BYTES = 512 * 1024 * 1024
_SHAPE_FAULTS = {"wrong_shape", "ragged", "nulls", "json_string", "no_rows"}
_ERROR_PAGE = (
    b"<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head>\n"
    b"<body><h1>Internal Server Error</h1><p>The simulated service failed on purpose.</p></body></html>\n"
)


@dataclass(frozen=True)
class RecordedRequest:
    """One request as the service saw it."""

    service: str
    method: str
    path: str
    query: str  # raw, still percent-encoded
    params: tuple[tuple[str, str], ...]  # decoded, in order, repeats kept
    headers: dict[str, str]
    time: float = field(compare=False)

    @property
    def params_dict(self) -> dict[str, str]:
        """Decoded parameters by name; the first occurrence wins."""
        out: dict[str, str] = {}
        for k, v in self.params:
            out.setdefault(k, v)
        return out


@dataclass
class Fault:
    mode: str
    options: dict[str, object]
    remaining: int | None = None  # requests left before the fault clears itself


class _Handler(BaseHTTPRequestHandler):
    # One request per connection, so no idle keep-alive thread outlives stop().
    protocol_version = "HTTP/1.0"
    server_version = "CorvaneSimulatedPlatform/1.0"
    timeout = 10

    def do_GET(self) -> None:  # noqa: N802 (http.server naming)
        try:
            self.server.platform._handle(self)
        except (ConnectionError, socket.timeout):
            self.close_connection = True  # the client went away; nothing to answer

    def log_message(self, fmt: str, *args) -> None:
        if self.server.platform.verbose:
            super().log_message(fmt, *args)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = True  # server_close() joins handler threads
    # socketserver's default backlog of 5 overflows when several monitor workers send their
    # requests at once; a connection dropped from a full queue is never answered, and costs the
    # client its whole read time limit.
    request_queue_size = 128
    allow_reuse_address = True

    def __init__(self, address, platform: "SimulatedPlatform", service: str):
        self.platform = platform
        self.service = service
        self.stopping = threading.Event()
        super().__init__(address, _Handler)

    def server_bind(self) -> None:
        # HTTPServer.server_bind does a reverse DNS lookup that can stall; not needed here.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class SimulatedPlatform:
    """Runs the historian and the cleaning service on one loopback address.

    `host=None` picks a free address among 127.0.0.2 ... 127.255.255.254 so several
    instances can each own port 9000. Use as a context manager or call start()/stop().
    """

    def __init__(self, plant: PlantData, host: str | None = None, *, cleaning_port: int = 0,
                 historian_port: int = HISTORIAN_PORT, verbose: bool = False):
        self.plant = plant
        self.verbose = verbose
        self._host = host
        self._fixed_cleaning_port = bool(cleaning_port)
        self._ports = {HISTORIAN: historian_port, CLEANING: cleaning_port}
        self._servers: dict[str, tuple[_Server, threading.Thread] | None] = dict.fromkeys(SERVICES)
        self._faults: dict[str, Fault] = {}
        self._requests: list[RecordedRequest] = []
        self._lock = threading.RLock()
        self._running = False

    # -- life cycle -------------------------------------------------------------------------

    def start(self) -> "SimulatedPlatform":
        with self._lock:
            if self._running:
                return self
            historian = self._bind_historian()
            try:
                cleaning = self._bind_cleaning()
            except BaseException:
                historian.server_close()
                raise
            self._ports[CLEANING] = cleaning.server_address[1]
            self._running = True
            for server in (historian, cleaning):
                self._serve(server)
            down = [self._detach(s) for s in SERVICES
                    if s in self._faults and self._faults[s].mode == "down"]
        for entry in down:
            self._shutdown(entry)
        return self

    def stop(self) -> None:
        with self._lock:
            self._running = False
            entries = [self._detach(s) for s in SERVICES]
        for entry in entries:
            self._shutdown(entry)

    def __enter__(self) -> "SimulatedPlatform":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def running(self) -> bool:
        return self._running

    def _bind_historian(self) -> _Server:
        port = self._ports[HISTORIAN]
        if self._host is not None:
            return _Server((self._host, port), self, HISTORIAN)
        rng = random.Random()
        last_error: OSError | None = None
        for _ in range(64):
            addr = f"127.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(2, 255)}"
            try:
                server = _Server((addr, port), self, HISTORIAN)
            except OSError as exc:
                if exc.errno != errno.EADDRINUSE:
                    raise
                last_error = exc
                continue
            self._host = addr
            return server
        raise OSError(errno.EADDRINUSE, f"no free loopback address for port {port}") from last_error

    def _bind_cleaning(self) -> _Server:
        try:
            return _Server((self._host, self._ports[CLEANING]), self, CLEANING)
        except OSError as exc:
            # A restart keeps the earlier port when it can; only a fixed port must be that one.
            if exc.errno != errno.EADDRINUSE or self._fixed_cleaning_port:
                raise
            return _Server((self._host, 0), self, CLEANING)

    def _serve(self, server: _Server) -> None:
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                                  name=f"corvane-{server.service}-{self._host}", daemon=True)
        thread.start()
        self._servers[server.service] = (server, thread)

    def _open(self, service: str) -> None:
        if self._running and self._servers[service] is None:
            self._serve(_Server((self._host, self._ports[service]), self, service))

    def _detach(self, service: str) -> tuple[_Server, threading.Thread] | None:
        """Forget a listener under the lock; shut it down with `_shutdown` after releasing it."""
        entry, self._servers[service] = self._servers[service], None
        return entry

    @staticmethod
    def _shutdown(entry: tuple[_Server, threading.Thread] | None) -> None:
        # Outside the lock: server_close() joins handler threads, which take the lock to record.
        if entry is None:
            return
        server, thread = entry
        server.stopping.set()  # wakes handlers sleeping in a delay fault
        server.shutdown()
        server.server_close()
        thread.join()

    # -- addresses --------------------------------------------------------------------------

    @property
    def ulo_ip(self) -> str:
        """Historian address (no port; the client always uses port 9000)."""
        if self._host is None:
            raise RuntimeError("platform not started")
        return self._host

    @property
    def clean_ip(self) -> str:
        """Cleaning service as "addr:port"."""
        if not self._ports[CLEANING]:
            raise RuntimeError("platform not started")
        return f"{self.ulo_ip}:{self._ports[CLEANING]}"

    @property
    def historian_url(self) -> str:
        return f"http://{self.ulo_ip}:{self._ports[HISTORIAN]}{HISTORIAN_PATH}"

    @property
    def cleaning_url(self) -> str:
        return f"http://{self.clean_ip}{CLEANING_PATH}"

    def config_values(self) -> dict[str, str]:
        return {"_ULO_IP": self.ulo_ip, "_CLEAN_IP": self.clean_ip}

    def config_text(self) -> str:
        return "".join(f"{k} = {json.dumps(v)}\n" for k, v in self.config_values().items())

    def write_config(self, folder: "str | os.PathLike[str]", filename: str = "config.py") -> Path:
        """Write a deployment config module with _ULO_IP and _CLEAN_IP into `folder`."""
        path = Path(folder) / filename
        path.write_text('"""Service addresses of the simulated plant platform."""\n' + self.config_text(),
                        encoding="utf-8")
        return path

    # -- recording --------------------------------------------------------------------------

    @property
    def requests(self) -> list[RecordedRequest]:
        with self._lock:
            return list(self._requests)

    def clear_requests(self) -> None:
        with self._lock:
            self._requests.clear()

    def request_count(self, service: str | None = None) -> int:
        with self._lock:
            return sum(1 for r in self._requests if service is None or r.service == service)

    def request_counts(self) -> dict[str, int]:
        return {s: self.request_count(s) for s in SERVICES}

    # -- faults -----------------------------------------------------------------------------

    @property
    def faults(self) -> dict[str, Fault]:
        with self._lock:
            return dict(self._faults)

    def set_fault(self, service: str, mode: str, *, times: int | None = None, **options) -> None:
        """Make `service` misbehave as `mode` (see FAULT_MODES), for `times` requests or until cleared."""
        if service not in SERVICES:
            raise ValueError(f"unknown service {service!r}; expected one of {SERVICES}")
        if mode not in FAULT_MODES:
            raise ValueError(f"unknown fault mode {mode!r}; expected one of {sorted(FAULT_MODES)}")
        unknown = set(options) - set(FAULT_MODES[mode])
        if unknown:
            raise TypeError(f"fault {mode!r} takes no option(s) {sorted(unknown)}")
        if mode == "down" and times is not None:
            raise ValueError("'down' lasts until cleared")
        if times is not None and times < 1:
            raise ValueError("times must be >= 1")
        opts = {**FAULT_MODES[mode], **options}
        if mode == "delay" and not 0 <= float(opts["seconds"]) <= MAX_DELAY_S:
            raise ValueError(f"delay seconds must be within 0..{MAX_DELAY_S}")
        if mode == "huge" and not 1 <= int(opts["size"]) <= MAX_HUGE_BYTES:
            raise ValueError(f"huge size must be within 1..{MAX_HUGE_BYTES} bytes")
        if mode == "nulls" and int(opts["every"]) < 1:
            raise ValueError("nulls every must be >= 1")
        with self._lock:
            self._faults[service] = Fault(mode, opts, times)
            if mode != "down":
                self._open(service)
                return
            entry = self._detach(service)
        self._shutdown(entry)

    def clear_fault(self, service: str) -> None:
        with self._lock:
            self._faults.pop(service, None)
            self._open(service)

    def clear_faults(self) -> None:
        for service in SERVICES:
            self.clear_fault(service)

    def _take_fault(self, service: str) -> Fault | None:
        with self._lock:
            fault = self._faults.get(service)
            if fault is None or fault.mode == "down":
                return None
            if fault.remaining is not None:
                fault.remaining -= 1
                if fault.remaining <= 0:
                    del self._faults[service]
            return fault

    # -- request handling -------------------------------------------------------------------

    def _handle(self, handler: _Handler) -> None:
        service = handler.server.service
        path, _, query = handler.path.partition("?")
        pairs = tuple(parse_qsl(query, keep_blank_values=True, encoding="utf-8", errors="replace"))
        record = RecordedRequest(service, handler.command, path, query, pairs,
                                 dict(handler.headers.items()), time.time())
        with self._lock:
            self._requests.append(record)
        fault = self._take_fault(service)
        mode = fault.mode if fault else None
        if mode == "delay":
            handler.server.stopping.wait(float(fault.options["seconds"]))
        if mode == "error500":
            return _send(handler, 500, _ERROR_PAGE, "text/html; charset=utf-8")
        if mode == "not_json":
            return _send(handler, 200, b"Service busy, please retry later.\n", "text/plain; charset=utf-8")

        status, payload = self._answer(service, path, record.params_dict)
        if status == 200 and mode in _SHAPE_FAULTS:
            payload = _reshape(service, mode, payload, fault.options)
        if status == 200:
            body, ctype = json.dumps(payload, allow_nan=False).encode(), JSON_TYPE
        else:
            body, ctype = (payload + "\n").encode(), "text/plain; charset=utf-8"
        if mode == "huge":
            status, ctype = 200, JSON_TYPE
            body = _huge_body(service, payload if isinstance(payload, (list, dict)) else None,
                              int(fault.options["size"]))
        if mode == "invalid_utf8":
            # Latin-1 bytes and a broken multi-byte sequence inside otherwise valid text.
            body = body[:1] + b"\xff\xfe\xc3\x28" + body[1:]
        if mode == "reset":
            after = fault.options["after"]
            after = len(body) // 2 if after is None else min(int(after), max(len(body) - 1, 0))
            return _send(handler, status, body, ctype, reset_after=after)
        declared = len(body) + int(fault.options["missing"]) if mode == "truncated" else None
        _send(handler, status, body, ctype, declared_length=declared)

    def _answer(self, service: str, path: str, params: dict[str, str]) -> tuple[int, object]:
        expected = HISTORIAN_PATH if service == HISTORIAN else CLEANING_PATH
        if path != expected:
            return 404, f"no such resource {path!r} on the {service} service; expected {expected}"
        try:
            if service == HISTORIAN:
                return 200, sample_rows(self.plant, params)
            return 200, clean(self.plant, params)
        except RequestError as exc:
            return exc.status, str(exc)
        except Exception as exc:  # a bug here must still give the client an answer
            return 500, f"internal error in the simulated {service} service: {exc!r}"


def _send(handler: _Handler, status: int, body: bytes, ctype: str, *,
          declared_length: int | None = None, reset_after: int | None = None) -> None:
    handler.send_response(status)
    handler.send_header("Content-Type", ctype)
    handler.send_header("Content-Length", str(len(body) if declared_length is None else declared_length))
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.close_connection = True
    if reset_after is not None:
        handler.wfile.write(body[:reset_after])
        handler.wfile.flush()
        # Linger 0 makes close() send RST instead of an orderly FIN.
        handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        handler.connection.close()
        return
    view = memoryview(body)
    for i in range(0, len(body), 1 << 20):
        handler.wfile.write(view[i:i + (1 << 20)])
    handler.wfile.flush()


def _reshape(service: str, mode: str, payload, options) -> object:
    """Turn a correct answer into the malformed one a fault mode asks for."""
    if service == HISTORIAN:
        rows = payload
        if mode == "wrong_shape":
            # "object": rows wrapped in an object; default: bare values, so row[1] fails.
            return {"Data": rows} if options["variant"] == "object" else [v for _, v in rows]
        if mode == "ragged":
            return [row if i % 2 == 0 else row[:1] for i, row in enumerate(rows)]
        if mode == "nulls":
            k = int(options["every"])
            return [[t, None if i % k == k - 1 else v] for i, (t, v) in enumerate(rows)]
        if mode == "json_string":
            return json.dumps(rows)
        return []  # no_rows
    data = payload["ClearData"]
    if mode == "wrong_shape":
        # "object": an object without ClearData; default: the rows as a bare JSON array.
        return {"Data": data} if options["variant"] == "object" else data
    if mode == "ragged":
        rows = [row[: max(len(row) - i, 0)] for i, row in enumerate(data)]
        if len({len(r) for r in rows}) < 2:  # one row, or all empty: add a longer row
            rows.append([0.0] * (max((len(r) for r in rows), default=0) + 1))
        return {**payload, "ClearData": rows}
    if mode == "nulls":
        k = int(options["every"])
        rows = [[None if i % k == k - 1 else v for i, v in enumerate(row)] for row in data]
        if not any(None in r for r in rows):  # too short to reach a k-th value
            rows = [[None] + r for r in rows]
        return {**payload, "ClearData": rows}
    if mode == "json_string":
        return json.dumps(payload)
    return {**payload, "ClearData": [[] for _ in data], "Times": []}  # no_rows


def _huge_body(service: str, payload, size: int) -> bytes:
    """A valid answer of at least `size` bytes."""
    # One row repeated keeps generation cheap and memory near `size`.
    if service == HISTORIAN:
        t0 = payload[0][0] if payload else 1_767_571_200_000
        row = f"[{t0}, 0.5]".encode()
        n = max(1, size // (len(row) + 2) + 1)
        return b"[" + (row + b", ") * (n - 1) + row + b"]"
    items = len(payload["ClearData"]) if isinstance(payload, dict) and "ClearData" in payload else 1
    n = max(1, size // (5 * items) + 1)
    row = b"[" + b"0.5, " * (n - 1) + b"0.5]"
    return b'{"ClearData": [' + b", ".join([row] * items) + b"]}"
