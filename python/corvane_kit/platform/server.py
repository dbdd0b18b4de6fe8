"""Listeners of the simulated platform and their life cycle: the historian on (ADDR, 9000 unless
told otherwise), the cleaning service on (ADDR, a free or given port)."""

from __future__ import annotations

import collections
import errno
import os
import random
import socket
import socketserver
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import cast
from urllib.parse import parse_qsl

from corvane_kit.deployment import config_text, write_config
from corvane_kit.vocabulary import CLEANING_PATH, HISTORIAN_PATH, HISTORIAN_PORT

from .cleaning import RequestError, clean
from .faults import CLEANING, FAULT_MODES, HISTORIAN, SERVICES, Fault, make_fault, take_fault
from .historian import sample_rows
from .plant import PlantData
from .rendering import respond

__all__ = [
    "CLEANING",
    "CLEANING_PATH",
    "FAULT_MODES",
    "HISTORIAN",
    "HISTORIAN_PATH",
    "HISTORIAN_PORT",
    "SERVICES",
    "AddressInUse",
    "Fault",
    "RecordedRequest",
    "SimulatedPlatform",
]


class AddressInUse(OSError):
    """A service's address is taken by another listener."""

    def __init__(self, service: str, host: str, port: int):
        self.service, self.host, self.port = service, host, port
        super().__init__(errno.EADDRINUSE, f"the {service} address {_url_host(host)}:{port} is in use")

    def __str__(self) -> str:
        return str(self.strerror)


def _url_host(host: str) -> str:
    """The host as it stands in a URL: an IPv6 address in brackets."""
    return f"[{host}]" if ":" in host and not host.startswith("[") else host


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


class _Handler(BaseHTTPRequestHandler):
    # One request per connection, so no idle keep-alive thread outlives stop().
    protocol_version = "HTTP/1.0"
    server_version = "CorvaneSimulatedPlatform/1.0"
    timeout = 10
    server: _Server

    def do_GET(self) -> None:
        try:
            self.server.platform._handle(self)
        except (TimeoutError, ConnectionError):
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

    def __init__(self, address, platform: SimulatedPlatform, service: str, reuse_port: bool = False):
        self.platform = platform
        self.allow_reuse_port = reuse_port
        self.service = service
        self.stopping = threading.Event()
        # An instance attribute: the class's own is IPv4, and an address may be IPv6.
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        try:
            super().__init__(address, _Handler)
        except OSError as exc:
            if exc.errno == errno.EADDRINUSE:
                raise AddressInUse(service, *address[:2]) from None
            raise

    def server_bind(self) -> None:
        # HTTPServer.server_bind does a reverse DNS lookup that can stall; not needed here.
        socketserver.TCPServer.server_bind(self)
        host, port = self.server_address[:2]
        self.server_name, self.server_port = str(host), int(port)


RECORDED = 100_000  # requests kept for `requests`


class SimulatedPlatform:
    """Runs the historian and the cleaning service on one address.

    `host=None` picks a free loopback address among 127.0.0.2 ... 127.255.255.254 so several
    instances can each own port 9000; otherwise both services listen on `host`, any address of
    this machine (IPv4 or IPv6, e.g. one inside a network namespace). `historian_port` is 9000
    unless told otherwise (the module only ever asks on 9000); `cleaning_port=0` takes a free
    port. A taken address raises `AddressInUse`. Use as a context manager or call start()/stop().
    `reuse_port=True` lets several processes, each with this set, listen on the same addresses
    (the system spreads the connections over them): one platform served by several processes.
    `requests` holds the latest `recorded` requests (a platform served for days keeps no more);
    `request_count` counts every one since the start or the last `clear_requests`.
    """

    def __init__(
        self,
        plant: PlantData,
        host: str | None = None,
        *,
        cleaning_port: int = 0,
        historian_port: int = HISTORIAN_PORT,
        verbose: bool = False,
        reuse_port: bool = False,
        recorded: int = RECORDED,
    ):
        self.plant = plant
        self._reuse_port = reuse_port
        self.verbose = verbose
        self._host = host
        # Port 0 asks for any free port; the one taken is kept for a restart when it is still free.
        self._fixed_ports = {HISTORIAN: bool(historian_port), CLEANING: bool(cleaning_port)}
        self._ports = {HISTORIAN: historian_port, CLEANING: cleaning_port}
        self._servers: dict[str, tuple[_Server, threading.Thread] | None] = dict.fromkeys(SERVICES)
        self._faults: dict[str, Fault] = {}
        self._requests: collections.deque[RecordedRequest] = collections.deque(maxlen=recorded)
        self._counts: collections.Counter[str] = collections.Counter()
        self._lock = threading.RLock()
        self._running = False

    # -- life cycle -------------------------------------------------------------------------

    def start(self) -> SimulatedPlatform:
        with self._lock:
            if self._running:
                return self
            historian = self._bind_historian()
            try:
                cleaning = self._bind(CLEANING)
            except BaseException:
                historian.server_close()
                raise
            self._ports[HISTORIAN] = historian.server_address[1]
            self._ports[CLEANING] = cleaning.server_address[1]
            self._running = True
            for server in (historian, cleaning):
                self._serve(server)
            down = [self._detach(s) for s in SERVICES if s in self._faults and self._faults[s].mode == "down"]
        for entry in down:
            self._shutdown(entry)
        return self

    def stop(self) -> None:
        with self._lock:
            self._running = False
            entries = [self._detach(s) for s in SERVICES]
        for entry in entries:
            self._shutdown(entry)

    def __enter__(self) -> SimulatedPlatform:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def running(self) -> bool:
        return self._running

    def _bind_historian(self) -> _Server:
        port = self._ports[HISTORIAN]
        if self._host is not None:
            return self._bind(HISTORIAN)
        rng = random.Random()
        last_error: OSError | None = None
        for _ in range(64):
            addr = f"127.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(2, 255)}"
            try:
                server = _Server((addr, port), self, HISTORIAN, self._reuse_port)
            except AddressInUse as exc:
                last_error = exc
                continue
            self._host = addr
            return server
        raise OSError(
            errno.EADDRINUSE, f"no free loopback address for port {port} (name one with host=...)"
        ) from last_error

    def _bind(self, service: str) -> _Server:
        try:
            return _Server((self._host, self._ports[service]), self, service, self._reuse_port)
        except AddressInUse:
            # A restart keeps the earlier port when it can; only a fixed port must be that one.
            if self._fixed_ports[service]:
                raise
            return _Server((self._host, 0), self, service, self._reuse_port)

    def _serve(self, server: _Server) -> None:
        thread = threading.Thread(
            target=server.serve_forever,
            kwargs={"poll_interval": 0.05},
            name=f"corvane-{server.service}-{self._host}",
            daemon=True,
        )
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
    def host(self) -> str | None:
        """The address both services listen on (None until a free one is picked at start)."""
        return self._host

    @property
    def historian_port(self) -> int:
        return self._ports[HISTORIAN]

    @property
    def cleaning_port(self) -> int:
        """The cleaning service's port (0 until started, when a free one is taken)."""
        return self._ports[CLEANING]

    @property
    def ulo_ip(self) -> str:
        """Historian address as `config._ULO_IP` holds it (no port; the module asks on 9000)."""
        if self._host is None:
            raise RuntimeError("platform not started")
        return _url_host(self._host)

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
        """The `config` assignments a host's deployment needs for this platform."""
        return config_text(self.ulo_ip, self.clean_ip)

    def write_config(self, folder: str | os.PathLike[str], filename: str = "config.py") -> Path:
        """Write a deployment config module with _ULO_IP and _CLEAN_IP into `folder`."""
        return write_config(Path(folder) / filename, self.ulo_ip, self.clean_ip)

    # -- recording --------------------------------------------------------------------------

    @property
    def requests(self) -> list[RecordedRequest]:
        with self._lock:
            return list(self._requests)

    def clear_requests(self) -> None:
        with self._lock:
            self._requests.clear()
            self._counts.clear()

    def request_count(self, service: str | None = None) -> int:
        with self._lock:
            return sum(self._counts.values()) if service is None else self._counts[service]

    def request_counts(self) -> dict[str, int]:
        return {s: self.request_count(s) for s in SERVICES}

    # -- faults -----------------------------------------------------------------------------

    @property
    def faults(self) -> dict[str, Fault]:
        with self._lock:
            return dict(self._faults)

    def set_fault(self, service: str, mode: str, *, times: int | None = None, **options) -> None:
        """Make `service` misbehave as `mode` (see FAULT_MODES), for `times` requests or until cleared."""
        fault = make_fault(service, mode, times, options)
        with self._lock:
            self._faults[service] = fault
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
            return take_fault(self._faults, service)

    # -- request handling -------------------------------------------------------------------

    def _handle(self, handler: _Handler) -> None:
        service = handler.server.service
        path, _, query = handler.path.partition("?")
        pairs = tuple(parse_qsl(query, keep_blank_values=True, encoding="utf-8", errors="replace"))
        record = RecordedRequest(
            service, handler.command, path, query, pairs, dict(handler.headers.items()), time.time()
        )
        with self._lock:
            self._requests.append(record)
            self._counts[service] += 1
        fault = self._take_fault(service)
        if fault is not None and fault.mode == "delay":
            handler.server.stopping.wait(cast(float, fault.options["seconds"]))
        respond(handler, service, fault, lambda: self._answer(service, path, record.params_dict))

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
        # A bug here must still give the client an answer.
        except Exception as exc:  # noqa: BLE001 (the client gets a 500, not a dropped connection)
            return 500, f"internal error in the simulated {service} service: {exc!r}"
