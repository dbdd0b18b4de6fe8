"""A bounded stand-in for `requests` that a host installs into the Corvane namespace: time limits,
a total deadline, a body cap and a redirect switch for every request the module sends."""

from __future__ import annotations

import contextlib
import math
import socket
import threading
import time
import types
from typing import Any

import requests
import requests.adapters
import urllib3.connection
import urllib3.connectionpool
import urllib3.exceptions

# Decoded bytes per read; urllib3 (>= 2.6) inflates at most this much per step, so a compressed
# body cannot expand in memory faster than the cap is checked.
CHUNK_BYTES = 64 * 1024
# Redirect answers are dropped unread; their bodies are never needed.
_REDIRECT_STATUSES = frozenset({301, 302, 303, 307, 308})


class RequestLimitExceeded(requests.exceptions.RequestException):
    """A request ended by one of the host's limits; `limit` names the setting that ended it."""

    limit = ""


class DeadlineExceeded(RequestLimitExceeded, requests.exceptions.Timeout):
    """The whole request (connect, headers, body, redirects) took longer than `deadline`."""

    limit = "deadline"


class BodyTooLarge(RequestLimitExceeded):
    """The answer's body, counted after decompression, grew past `max_body_bytes`."""

    limit = "max_body_bytes"


class RedirectRefused(RequestLimitExceeded):
    """The service answered with a redirect while `follow_redirects` is off."""

    limit = "follow_redirects"


class _Deadline:
    """One request's total time budget: closes every socket of the request when it runs out.

    A per-read time limit cannot end a service that trickles a byte at a time, so a timer shuts
    the sockets down; the blocked read then returns and the request fails.
    """

    def __init__(self, seconds: float):
        self.seconds = seconds
        self.end = time.monotonic() + seconds
        self.expired = False
        self._sockets: list[socket.socket] = []
        self._lock = threading.Lock()
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True

    def start(self) -> None:
        self._timer.start()

    def cancel(self) -> None:
        self._timer.cancel()

    def remaining(self) -> float:
        return self.end - time.monotonic()

    def passed(self) -> bool:
        return self.expired or self.remaining() <= 0

    def register(self, sock: socket.socket) -> None:
        with self._lock:
            if not self.expired:
                self._sockets.append(sock)
                return
        _shut(sock)

    def _expire(self) -> None:
        with self._lock:
            self.expired = True
            sockets, self._sockets = self._sockets, []
        for sock in sockets:
            _shut(sock)


def _shut(sock: socket.socket) -> None:
    with contextlib.suppress(OSError):  # already closed by the request itself
        sock.shutdown(socket.SHUT_RDWR)


# The deadline of the request running on this thread; connections made for it register with it.
_active = threading.local()


def _watched(connection_class: type[urllib3.connection.HTTPConnection]) -> type:
    class Watched(connection_class):
        timeout: float | None  # set by urllib3 from the request's own limits

        def _new_conn(self):
            deadline = getattr(_active, "deadline", None)
            if deadline is not None:
                left = deadline.remaining()
                if deadline.expired or left <= 0:
                    raise urllib3.exceptions.ConnectTimeoutError(
                        self, f"Connection to {self.host} not started: the deadline had passed"
                    )
                # A connection opened late (after a redirect) gets only what is left.
                if not isinstance(self.timeout, (int, float)) or self.timeout > left:
                    self.timeout = left
            sock = super()._new_conn()
            if deadline is not None:
                deadline.register(sock)
            return sock

    # The library's own names, so its messages read exactly as without the stand-in.
    Watched.__name__ = Watched.__qualname__ = connection_class.__name__
    return Watched


class _WatchedHTTPPool(urllib3.connectionpool.HTTPConnectionPool):
    ConnectionCls = _watched(urllib3.connection.HTTPConnection)


class _WatchedHTTPSPool(urllib3.connectionpool.HTTPSConnectionPool):
    ConnectionCls = _watched(urllib3.connection.HTTPSConnection)


for _pool in (_WatchedHTTPPool, _WatchedHTTPSPool):
    _pool.__name__ = _pool.__qualname__ = _pool.__mro__[1].__name__
_POOLS = {"http": _WatchedHTTPPool, "https": _WatchedHTTPSPool}


class _WatchedAdapter(requests.adapters.HTTPAdapter):
    """Requests' own adapter, with connections that the request's deadline can close."""

    def init_poolmanager(self, *args, **kwargs):
        super().init_poolmanager(*args, **kwargs)
        self.poolmanager.pool_classes_by_scheme = dict(_POOLS)

    def proxy_manager_for(self, proxy, **proxy_kwargs):
        manager = super().proxy_manager_for(proxy, **proxy_kwargs)
        if not proxy.lower().startswith("socks"):  # SOCKS pools keep the clock checks only
            manager.pool_classes_by_scheme = dict(_POOLS)
        return manager


def _drop_redirect_body(response, *args, **kwargs):
    # Requests reads a redirect's body to its end before following it; a hostile one never ends.
    if response.status_code in _REDIRECT_STATUSES and "location" in response.headers:
        response._content = b""
        response._content_consumed = True
        response.close()
    return response


class LimitedRequests(types.ModuleType):
    """Looks like the `requests` module; its `get` carries the limits, everything else is the
    library's own (`exceptions`, `Session`, `codes`, ...)."""

    def __init__(
        self,
        library=requests,
        *,
        connect: float | None = 5.0,
        read: float | None = 60.0,
        deadline: float | None = None,
        max_body_bytes: int | None = None,
        follow_redirects: bool = True,
    ):
        super().__init__(library.__name__, library.__doc__)
        for name, value in (("connect", connect), ("read", read), ("deadline", deadline)):
            if value is not None and not (
                isinstance(value, (int, float))
                and not isinstance(value, bool)
                and value > 0
                and math.isfinite(value)
            ):
                raise ValueError(f"{name} must be a positive number of seconds or None, not {value!r}")
        if max_body_bytes is not None and not (
            isinstance(max_body_bytes, int) and not isinstance(max_body_bytes, bool) and max_body_bytes >= 0
        ):
            raise ValueError(f"max_body_bytes must be a whole number >= 0 or None, not {max_body_bytes!r}")
        vars(self).update(
            library=library,
            connect=connect,
            read=read,
            deadline=deadline,
            max_body_bytes=max_body_bytes,
            follow_redirects=bool(follow_redirects),
            installed_in=None,
            replaced=None,
        )

    def __getattr__(self, name: str) -> Any:
        # Only reached for names the stand-in does not define itself.
        return getattr(vars(self)["library"], name)

    def __dir__(self):
        return sorted(set(dir(self.library)) | set(vars(self)) | {"get", "remove"})

    def __repr__(self) -> str:
        return (
            f"<LimitedRequests connect={self.connect} read={self.read} "
            f"deadline={self.deadline} max_body_bytes={self.max_body_bytes} "
            f"follow_redirects={self.follow_redirects}>"
        )

    def get(self, url, params=None, **kwargs):
        """`requests.get` with the limits added; arguments and exceptions are the library's.

        A caller asking for `stream=True` gets the answer once its headers are in: the body is
        then the caller's to read, outside the deadline and the cap.
        """
        kwargs.setdefault("timeout", (self.connect, self.read))
        if not self.follow_redirects:
            kwargs["allow_redirects"] = False
        caller_streams = bool(kwargs.get("stream"))
        kwargs["stream"] = True
        if kwargs.get("allow_redirects", True):
            hooks = dict(kwargs.get("hooks") or {})
            response_hooks = hooks.get("response", [])
            response_hooks = [response_hooks] if callable(response_hooks) else list(response_hooks)
            hooks["response"] = [_drop_redirect_body, *response_hooks]
            kwargs["hooks"] = hooks

        deadline = _Deadline(self.deadline) if self.deadline is not None else None
        previous = getattr(_active, "deadline", None)
        _active.deadline = deadline
        if deadline is not None:
            deadline.start()
        try:
            with self.library.Session() as session:
                adapter = _WatchedAdapter()
                session.mount("http://", adapter)
                session.mount("https://", adapter)
                response = session.request("get", url, params=params, **kwargs)
                try:
                    self._check_redirect(response)
                    if not caller_streams:
                        self._read_body(response, deadline)
                except BaseException:
                    response.close()
                    raise
            return response
        except requests.exceptions.RequestException as exc:
            # Whatever broke once the deadline had closed the sockets, the deadline ended it.
            if deadline is not None and not isinstance(exc, RequestLimitExceeded) and deadline.passed():
                raise DeadlineExceeded(
                    f"request deadline of {deadline.seconds:g} s passed "
                    f"(deadline={deadline.seconds:g}) for {_short(url)}: {exc}",
                    request=exc.request,
                    response=exc.response,
                ) from exc
            raise
        finally:
            if deadline is not None:
                deadline.cancel()
            _active.deadline = previous

    def _check_redirect(self, response) -> None:
        if not self.follow_redirects and response.is_redirect:
            raise RedirectRefused(
                f"redirect ({response.status_code}) to {_short(response.headers['location'])!r} "
                f"not followed (follow_redirects=False) for {_short(response.url)}",
                request=response.request,
                response=response,
            )

    def _read_body(self, response, deadline: _Deadline | None) -> None:
        cap = self.max_body_bytes
        length = response.headers.get("content-length", "")
        if (
            cap is not None
            and not response.headers.get("content-encoding")
            and length.isdigit()
            and int(length) > cap
        ):
            raise BodyTooLarge(
                f"response body of {int(length)} bytes is larger than max_body_bytes={cap} "
                f"for {_short(response.url)}",
                request=response.request,
                response=response,
            )
        chunks, total = [], 0
        for chunk in response.iter_content(CHUNK_BYTES):
            total += len(chunk)
            if cap is not None and total > cap:
                raise BodyTooLarge(
                    f"response body grew past max_body_bytes={cap} (counted after decompression) "
                    f"for {_short(response.url)}",
                    request=response.request,
                    response=response,
                )
            if deadline is not None and deadline.passed():
                raise DeadlineExceeded(
                    f"request deadline of {deadline.seconds:g} s passed (deadline="
                    f"{deadline.seconds:g}) while reading the body of {_short(response.url)}",
                    request=response.request,
                    response=response,
                )
            chunks.append(chunk)
        # What Response.content would have read, so text, json() and encoding work as usual.
        response._content = b"".join(chunks)
        response._content_consumed = True
        del chunks

    def remove(self) -> None:
        """Puts back what the namespace held before `install`; nothing if already removed."""
        namespace, replaced = self.installed_in, self.replaced
        if namespace is None:
            return
        if namespace.get("requests") is self:
            namespace["requests"] = replaced
        vars(self).update(installed_in=None, replaced=None)

    def __enter__(self) -> LimitedRequests:
        return self

    def __exit__(self, *exc) -> None:
        self.remove()


def _short(url: str, keep: int = 200) -> str:
    """A long address (the cleaning query carries everything in it) cut for a message."""
    url = str(url)
    return url if len(url) <= keep else url[:keep] + "..."


def install(module, **limits) -> LimitedRequests:
    """Binds a LimitedRequests as `requests` in `module`'s namespace and returns it.

    Installing again replaces the earlier stand-in; removing the newest one restores whatever
    the namespace held before it (the library itself after one install).
    """
    namespace = vars(module)
    current = namespace.get("requests", requests)
    library = current.library if isinstance(current, LimitedRequests) else requests
    stand_in = LimitedRequests(library, **limits)
    vars(stand_in).update(installed_in=namespace, replaced=current)
    namespace["requests"] = stand_in
    return stand_in


def remove(module) -> None:
    """Takes every stand-in out of `module`'s namespace, back to what was bound before the first
    one; nothing when none is installed."""
    namespace = vars(module)
    current = namespace.get("requests")
    while isinstance(current, LimitedRequests):
        current.remove()
        if namespace.get("requests") is current:  # bound by hand, not by install()
            namespace["requests"] = current.library
        current = namespace.get("requests")
