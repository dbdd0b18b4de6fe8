"""Loopback HTTP services that misbehave on purpose (silent, trickling, endless, gzip bomb,
redirecting), each on its own threads and stopping by itself after a bounded lifetime."""

from __future__ import annotations

import contextlib
import errno
import functools
import random
import select
import socket
import struct
import threading
import time
import zlib

from waiting import wait_until

BEHAVIOURS = ("silent", "trickle", "endless", "gzip_bomb", "redirect", "answer")
HEAD_LIMIT = 64 * 1024


@functools.lru_cache(maxsize=4)
def gzip_bomb(inflated_mib: int) -> bytes:
    """A valid gzip member inflating to `inflated_mib` MiB of ASCII "0"s (about 1 KB per MiB).

    After a full flush deflate forgets its history, so every further MiB compresses to the same
    bytes: the member is built by repeating that segment instead of compressing GBs.
    """
    block = b"0" * (1 << 20)
    comp = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = comp.compress(block) + comp.flush(zlib.Z_FULL_FLUSH)
    segment = comp.compress(block) + comp.flush(zlib.Z_FULL_FLUSH)
    again = comp.compress(block) + comp.flush(zlib.Z_FULL_FLUSH)
    assert segment == again, "deflate segments differ; cannot build the bomb by repetition"
    tail = comp.flush(zlib.Z_FINISH)
    crc = 0
    for _ in range(inflated_mib):
        crc = zlib.crc32(block, crc)
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"
    trailer = struct.pack("<II", crc, (inflated_mib << 20) & 0xFFFFFFFF)
    return header + first + segment * (inflated_mib - 1) + tail + trailer


class HostileService:
    """One misbehaving HTTP listener on a loopback address.

    behaviour:
      silent     accepts and reads the request, never answers
      trickle    answers `body` one byte every `interval` seconds (`head_too`: the status line
                 and headers as well)
      endless    a 200 answer without length whose body does not end (before `limit_bytes`, a
                 guard for the machine should a client fail to stop reading), 64 KB every
                 `pause` seconds
      gzip_bomb  a 200 answer, Content-Encoding gzip, of `gzip_bomb(inflated_mib)`
      redirect   302 to `target` followed by the request's own path and query (`endless_body`:
                 the redirect's own body does not end)
      answer     sends `body` as the whole raw HTTP answer, then closes
    `port` 9000 takes a free address among 127.x.y.z, as the historian must listen there.
    """

    def __init__(
        self,
        behaviour: str,
        *,
        port: int = 0,
        lifetime: float = 30.0,
        interval: float = 1.0,
        head_too: bool = False,
        body: bytes = b"[[0, 1.5]]",
        inflated_mib: int = 4096,
        target: str = "",
        endless_body: bool = False,
        limit_bytes: int = 2 << 30,
        pause: float = 0.0,
    ):
        if behaviour not in BEHAVIOURS:
            raise ValueError(f"unknown behaviour {behaviour!r}; expected one of {BEHAVIOURS}")
        self.behaviour, self.lifetime, self.interval = behaviour, lifetime, interval
        self.head_too, self.body, self.inflated_mib = head_too, body, inflated_mib
        self.target = target
        self.endless_body, self.limit_bytes, self.pause = endless_body, limit_bytes, pause
        self.paths: list[str] = []
        self.sent = 0  # body bytes written, over all connections
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._listener = _bind(port)
        self._listener.settimeout(0.05)
        self.host, self.port = self._listener.getsockname()[:2]
        self._threads: list[threading.Thread] = []
        self._end = time.monotonic() + lifetime
        self._accepting = threading.Thread(
            target=self._accept, daemon=True, name=f"hostile-{behaviour}-{self.host}"
        )

    @property
    def address(self) -> str:
        return f"{self.host}:{self.port}"

    def start(self) -> HostileService:
        self._accepting.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        self._accepting.join(timeout=5)
        for thread in list(self._threads):
            thread.join(timeout=5)
        self._listener.close()

    def __enter__(self) -> HostileService:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _over(self) -> bool:
        return self._stop.is_set() or time.monotonic() > self._end

    def _accept(self) -> None:
        while not self._over():
            try:
                conn, _ = self._listener.accept()
            except (TimeoutError, OSError):
                continue
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _serve(self, conn: socket.socket) -> None:
        with conn:
            try:
                conn.settimeout(1.0)
                path = _read_head(conn, self._over)
                if path is None:
                    return
                with self._lock:
                    self.paths.append(path)
                getattr(self, "_" + self.behaviour)(conn, path)
            except OSError:
                pass  # the client gave up: that is what these services are for

    def _count(self, n: int) -> None:
        with self._lock:
            self.sent += n

    def _silent(self, conn, path) -> None:
        while not self._over():
            self._stop.wait(0.05)

    def _trickle(self, conn, path) -> None:
        head = b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
        if not self.head_too:
            conn.sendall(head)
            head = b""
        for byte in head + self.body:
            if self._over():
                return
            conn.sendall(bytes([byte]))
            self._count(1)
            self._stop.wait(self.interval)

    def _endless(self, conn, path) -> None:
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n[")
        self._send_forever(conn)

    def _send_forever(self, conn) -> None:
        chunk = b"[0, 1.5], " * 6554  # about 64 KB of valid-looking rows
        sent = 0
        while not self._over() and sent < self.limit_bytes:
            conn.sendall(chunk)
            sent += len(chunk)
            self._count(len(chunk))
            if self.pause:
                self._stop.wait(self.pause)

    def _gzip_bomb(self, conn, path) -> None:
        body = gzip_bomb(self.inflated_mib)
        conn.sendall(
            b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n"
            b"Content-Encoding: gzip\r\n" + f"Content-Length: {len(body)}\r\n\r\n".encode()
        )
        view = memoryview(body)
        for start in range(0, len(body), 1 << 16):
            if self._over():
                return
            conn.sendall(view[start : start + (1 << 16)])
            self._count(len(view[start : start + (1 << 16)]))

    def _redirect(self, conn, path) -> None:
        location = self.target + path
        head = b"HTTP/1.0 302 Found\r\n" + f"Location: {location}\r\n".encode()
        if not self.endless_body:
            conn.sendall(head + b"Content-Length: 0\r\n\r\n")
            return
        conn.sendall(head + b"\r\n[")
        self._send_forever(conn)

    def _answer(self, conn, path) -> None:
        conn.sendall(self.body)
        self._count(len(self.body))


def _read_head(conn: socket.socket, over) -> str | None:
    """The request's path and query, once its head has arrived; None if it never does."""
    data = b""
    while b"\r\n\r\n" not in data and len(data) < HEAD_LIMIT:
        if over():
            return None
        try:
            part = conn.recv(4096)
        except TimeoutError:
            continue
        if not part:
            return None
        data += part
    line = data.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    return parts[1] if len(parts) >= 2 else "/"


def _bind(port: int) -> socket.socket:
    rng = random.Random()
    for _ in range(64):
        host = f"127.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(2, 255)}"
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((host, port))
        except OSError as exc:
            sock.close()
            if exc.errno != errno.EADDRINUSE:
                raise
            continue
        sock.listen(16)
        return sock
    raise OSError(errno.EADDRINUSE, f"no free loopback address for port {port}")


class UnacceptedListener:
    """A loopback listener whose accept queue is full and never drained: connecting hangs."""

    def __init__(self):
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(0)
        self.port = self._listener.getsockname()[1]
        self._fillers = []
        for _ in range(4):  # more than the queue holds; later handshakes go unanswered
            filler = socket.socket()
            filler.setblocking(False)
            with contextlib.suppress(BlockingIOError):
                filler.connect(("127.0.0.1", self.port))
            self._fillers.append(filler)
        # The queue is full once a filler's handshake is done (it turns writable).
        wait_until(lambda: select.select([], self._fillers, [], 0.05)[1], 30, "a filled accept queue")

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def __enter__(self) -> UnacceptedListener:
        return self

    def __exit__(self, *exc) -> None:
        for sock in (*self._fillers, self._listener):
            sock.close()
