"""The bounded stand-in for `requests` on its own: each limit ends a hostile service's answer
within its bound and with bounded memory, and everything else behaves as the library does."""

import gzip
import socket
import threading
import time
import tracemalloc
import types

import pytest
import requests

from corvane_kit import request_limits
from corvane_kit.deployment import install_request_limits, remove_request_limits
from corvane_kit.platform import running_platform
from corvane_kit.request_limits import (
    BodyTooLarge,
    DeadlineExceeded,
    LimitedRequests,
    RedirectRefused,
    RequestLimitExceeded,
)
from hostile_services import HostileService, UnacceptedListener
from waiting import wait_until

MiB = 1 << 20
MEMORY_BOUND = 24 * MiB


def raw_answer(body: bytes, *headers: str, status: str = "200 OK", length: bool = True) -> bytes:
    head = [f"HTTP/1.0 {status}", *headers]
    if length:
        head.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def measured(call):
    """(exception or result, seconds, peak traced bytes) of call()."""
    tracemalloc.start()
    started = time.monotonic()
    try:
        outcome = call()
    except Exception as exc:  # noqa: BLE001 (the outcome is what the test checks)
        outcome = exc
    elapsed = time.monotonic() - started
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return outcome, elapsed, peak


@pytest.fixture
def endless_target():
    with HostileService("endless", lifetime=20) as service:
        yield f"http://{service.address}"


@pytest.fixture
def trickle_target():
    with HostileService("trickle", interval=0.25, body=b"[[0, 1.5]]" * 20, lifetime=20) as service:
        yield f"http://{service.address}"


# id: (behaviour, service options, limits, exception, message fragment, bound in s, memory bounded)
LIMIT_CASES = {
    "silent service, read limit": (
        "silent",
        {},
        {"read": 0.5},
        requests.exceptions.ReadTimeout,
        "read timeout=0.5",
        0.5,
        True,
    ),
    "silent service, deadline only": (
        "silent",
        {},
        {"read": None, "deadline": 1.0},
        DeadlineExceeded,
        "deadline=1",
        1.0,
        True,
    ),
    "trickling body": (
        "trickle",
        {"interval": 0.2, "body": b"[[0, 1.5]]" * 50},
        {"read": 5.0, "deadline": 1.5},
        DeadlineExceeded,
        "deadline=1.5",
        1.5,
        True,
    ),
    "trickling status line and headers": (
        "trickle",
        {"interval": 0.2, "head_too": True},
        {"read": 5.0, "deadline": 1.5},
        DeadlineExceeded,
        "deadline=1.5",
        1.5,
        True,
    ),
    "endless body, cap": (
        "endless",
        {},
        {"max_body_bytes": MiB},
        BodyTooLarge,
        "max_body_bytes=1048576",
        0.0,
        True,
    ),
    # Without a cap the deadline still ends it; memory grows with what arrives in time.
    "endless body, deadline only": (
        "endless",
        {"pause": 0.05},
        {"deadline": 1.0},
        DeadlineExceeded,
        "deadline=1",
        1.0,
        True,
    ),
    "gzip bomb, cap counted inflated": (
        "gzip_bomb",
        {"inflated_mib": 1024},
        {"max_body_bytes": MiB},
        BodyTooLarge,
        "counted after decompression",
        0.0,
        True,
    ),
    "declared length past the cap": (
        "answer",
        {"body": raw_answer(b"[]", "Content-Length: 999999999", length=False)},
        {"max_body_bytes": MiB},
        BodyTooLarge,
        "999999999 bytes is larger than max_body_bytes",
        0.0,
        True,
    ),
    "redirect, switch off": (
        "redirect",
        {"target": "http://127.0.0.1:9"},
        {"follow_redirects": False},
        RedirectRefused,
        "follow_redirects=False",
        0.0,
        True,
    ),
}


@pytest.mark.parametrize(
    "behaviour, options, limits, error, fragment, bound, bounded_memory",
    LIMIT_CASES.values(),
    ids=LIMIT_CASES,
)
def test_each_limit_ends_a_hostile_answer(behaviour, options, limits, error, fragment, bound, bounded_memory):
    with HostileService(behaviour, lifetime=bound + 20, **options) as service:
        stand_in = LimitedRequests(**limits)
        outcome, elapsed, peak = measured(lambda: stand_in.get(f"http://{service.address}/x?a=1"))
    assert type(outcome) is error, outcome
    assert isinstance(outcome, requests.exceptions.RequestException)
    # The limit's own error: without the limit the service would have gone on until its lifetime
    # ends and the answer would fail otherwise, or not at all.
    assert fragment in str(outcome)
    if bound:
        # Ended by the limit, not by some earlier failure (a busy machine only lengthens this).
        assert elapsed >= bound * 0.9
    if bounded_memory:
        assert peak < MEMORY_BOUND


@pytest.mark.parametrize(
    "limits, error, fragment, bound",
    [
        ({"connect": 0.5}, requests.exceptions.ConnectTimeout, "connect timeout=0.5", 0.5),
        ({"connect": None, "read": None, "deadline": 1.0}, DeadlineExceeded, "deadline=1", 1.0),
        ({"connect": 30.0, "deadline": 1.0}, DeadlineExceeded, "deadline=1", 1.0),
    ],
    ids=["connect limit", "deadline only", "deadline shorter than the connect limit"],
)
def test_a_connection_that_never_opens_ends_in_time(limits, error, fragment, bound):
    with UnacceptedListener() as listener:
        outcome, elapsed, _ = measured(lambda: LimitedRequests(**limits).get(f"http://{listener.address}/"))
    assert type(outcome) is error and fragment in str(outcome)
    assert elapsed >= bound * 0.9  # not before the limit


@pytest.mark.parametrize(
    "limits, target, error, fragment",
    [
        ({"max_body_bytes": MiB}, "endless_target", BodyTooLarge, "max_body_bytes="),
        ({"deadline": 1.5, "read": 5.0}, "trickle_target", DeadlineExceeded, "deadline=1.5"),
    ],
    ids=["cap after a redirect", "deadline over the whole chain"],
)
def test_limits_hold_across_followed_redirects(request, limits, target, error, fragment):
    # The first hop is fast; the limit must still cover the hop it leads to.
    with HostileService("redirect", target=request.getfixturevalue(target), lifetime=20) as hop:
        outcome, _, peak = measured(lambda: LimitedRequests(**limits).get(f"http://{hop.address}/x"))
    assert type(outcome) is error and fragment in str(outcome)
    assert peak < MEMORY_BOUND


def test_a_redirect_with_an_endless_body_is_followed_without_reading_it():
    final = raw_answer(b'{"ok": 1}', "Content-Type: application/json")
    with (
        HostileService("answer", body=final, lifetime=20) as target,
        HostileService(
            "redirect",
            target=f"http://{target.address}",
            endless_body=True,
            limit_bytes=256 * MiB,
            lifetime=20,
        ) as hop,
    ):
        outcome, _, peak = measured(
            lambda: LimitedRequests(max_body_bytes=MiB).get(f"http://{hop.address}/p?q=1")
        )
        assert target.paths == ["/p?q=1"]
    assert not isinstance(outcome, Exception), outcome
    assert outcome.json() == {"ok": 1} and len(outcome.history) == 1
    # The endless body unread: reading it would have hit the body cap.
    assert peak < MEMORY_BOUND


def test_a_redirect_loop_fails_as_in_the_library():
    with HostileService("redirect", lifetime=20) as hop:
        hop.target = f"http://{hop.address}"
        with pytest.raises(requests.exceptions.TooManyRedirects):
            LimitedRequests(deadline=10).get(f"http://{hop.address}/again")


@pytest.mark.parametrize(
    "size, headers",
    [
        (MiB, ()),
        (MiB, ("Content-Encoding: gzip",)),
        (MiB + 1, ()),
        (MiB + 1, ("Content-Encoding: gzip",)),
        (MiB + 1, ("X-Length: none",)),
    ],
    ids=[
        "at the cap",
        "at the cap, inflated",
        "one past",
        "one past, inflated",
        "one past, no declared length",
    ],
)
def test_body_cap_boundary(size, headers):
    body = b"7" * size
    wire = gzip.compress(body) if headers and "gzip" in headers[0] else body
    raw = raw_answer(wire, *headers, length=not (headers and headers[0].startswith("X-")))
    with HostileService("answer", body=raw, lifetime=20) as service:
        stand_in = LimitedRequests(max_body_bytes=MiB)
        if size > MiB:
            with pytest.raises(BodyTooLarge, match="max_body_bytes=1048576"):
                stand_in.get(f"http://{service.address}/")
        else:
            assert stand_in.get(f"http://{service.address}/").content == body


def test_a_slow_answer_inside_the_deadline_is_whole():
    # Each byte comes well inside the read limit and all of them inside the deadline.
    with HostileService("trickle", interval=0.1, body=b"[[1, 2]]", lifetime=20) as service:
        response = LimitedRequests(read=2.0, deadline=8.0).get(f"http://{service.address}/")
    assert response.text == "[[1, 2]]" and response.json() == [[1, 2]]


def test_one_threads_deadline_leaves_another_threads_request_alone():
    results = {}

    def slow_but_fine(url):
        results["fine"] = LimitedRequests(read=5.0).get(url).text

    with (
        HostileService("silent", lifetime=20) as silent,
        HostileService("trickle", interval=0.2, body=b"[[1, 2]]", lifetime=20) as slow,
    ):
        worker = threading.Thread(target=slow_but_fine, args=(f"http://{slow.address}/",))
        worker.start()
        with pytest.raises(DeadlineExceeded):
            LimitedRequests(deadline=0.5).get(f"http://{silent.address}/")
        worker.join(timeout=20)
    assert results == {"fine": "[[1, 2]]"}


def timers():
    return [t for t in threading.enumerate() if isinstance(t, threading.Timer)]


def test_no_timer_outlives_its_request():
    before = len(timers())
    body = raw_answer(b"[]", "Content-Type: application/json")
    with HostileService("answer", body=body, lifetime=20) as service:
        stand_in = LimitedRequests(deadline=30.0)
        for _ in range(20):
            stand_in.get(f"http://{service.address}/")
    # A cancelled timer's thread ends a moment later; one left running (30 s) outlasts the wait.
    wait_until(lambda: len(timers()) <= before, 10, lambda: f"timers still running: {timers()}")


# Answers that the module could meet; the stand-in must give the very same Response.
ANSWERS = {
    "JSON, UTF-8 declared": raw_answer(
        '{"ClearData": [[1.5, "é"]]}'.encode(), "Content-Type: application/json; charset=utf-8"
    ),
    "text, Latin-1 declared": raw_answer(
        "[[1, 'café']]".encode("latin-1"), "Content-Type: text/plain; charset=ISO-8859-1"
    ),
    "no content type": raw_answer("[[1, 'é']]".encode()),
    "gzip-compressed": raw_answer(
        gzip.compress(b"[[1, 12.5], [2, null]]"), "Content-Type: application/json", "Content-Encoding: gzip"
    ),
    "error page": raw_answer(
        b"<html>Internal Server Error</html>", "Content-Type: text/html", status="500 Internal Server Error"
    ),
    "no length, ends at close": raw_answer(b"[[1, 2]]", "Content-Type: application/json", length=False),
    "chunked": (
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
        b"Content-Type: application/json\r\n\r\n4\r\n[[1,\r\n4\r\n 2]]\r\n0\r\n\r\n"
    ),
    "empty body": raw_answer(b"", "Content-Type: application/json"),
}


def response_view(response):
    try:
        parsed = response.json()
    except requests.exceptions.JSONDecodeError as exc:
        parsed = type(exc)
    return (
        response.status_code,
        response.reason,
        dict(response.headers),
        response.encoding,
        response.content,
        response.text,
        parsed,
        response.url,
        response.ok,
    )


@pytest.mark.parametrize("raw", ANSWERS.values(), ids=ANSWERS)
def test_the_response_is_the_librarys(raw):
    with HostileService("answer", body=raw, lifetime=20) as service:
        url = f"http://{service.address}/ulowebapi?ItemName=a"
        plain = requests.get(url)
        bounded = LimitedRequests(deadline=10, max_body_bytes=MiB).get(url)
    assert type(bounded) is requests.Response
    assert response_view(bounded) == response_view(plain)


def test_url_headers_and_params_reach_the_service_unchanged():
    params = {
        "ItemName": "A&B #1 é",
        "StartingTime": "2026-01-05 00:00:00",
        "TerminalTime": "x/y?z",
        "SamplingPeriod": None,
    }
    headers = {"Content-Type": "application/json;charset=utf-8"}
    with running_platform({"A": [1.0, 2.0]}) as platform:
        requests.get(platform.historian_url, headers=headers, params=params)
        LimitedRequests(deadline=10, max_body_bytes=MiB, follow_redirects=False).get(
            platform.historian_url, headers=headers, params=params
        )
        plain, bounded = platform.requests
    assert (bounded.path, bounded.query, bounded.params, bounded.headers) == (
        plain.path,
        plain.query,
        plain.params,
        plain.headers,
    )


def closed_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.mark.parametrize(
    "url",
    [
        lambda: f"http://127.0.0.1:{closed_port()}/x",
        lambda: "no scheme at all",
        lambda: "http://",
        lambda: "ftp://127.0.0.1/x",
    ],
    ids=["connection refused", "missing scheme", "no host", "unsupported scheme"],
)
def test_failures_are_the_librarys_own(url):
    url = url()
    with pytest.raises(requests.exceptions.RequestException) as plain:
        requests.get(url)
    with pytest.raises(requests.exceptions.RequestException) as bounded:
        LimitedRequests(deadline=5).get(url)
    assert type(bounded.value) is type(plain.value)
    assert str(bounded.value) == str(plain.value)


def test_a_timeout_given_by_the_caller_wins():
    with (
        HostileService("silent", lifetime=20) as service,
        pytest.raises(requests.exceptions.ReadTimeout, match=r"read timeout=0\.3"),
    ):
        LimitedRequests(read=30.0).get(f"http://{service.address}/", timeout=0.3)


def test_every_other_name_is_the_librarys():
    stand_in = LimitedRequests()
    for name in (
        "exceptions",
        "codes",
        "Session",
        "Response",
        "post",
        "__version__",
        "RequestException",
        "utils",
    ):
        assert getattr(stand_in, name) is getattr(requests, name)
    assert stand_in.exceptions.Timeout is requests.exceptions.Timeout
    assert stand_in.get != requests.get
    with pytest.raises(AttributeError):
        stand_in.no_such_name  # noqa: B018 (the lookup is what raises)


@pytest.mark.parametrize(
    "error, limit",
    [(DeadlineExceeded, "deadline"), (BodyTooLarge, "max_body_bytes"), (RedirectRefused, "follow_redirects")],
)
def test_limit_errors_are_requests_errors(error, limit):
    assert issubclass(error, RequestLimitExceeded)
    assert issubclass(error, requests.exceptions.RequestException)
    assert error.limit == limit
    assert issubclass(DeadlineExceeded, requests.exceptions.Timeout)


@pytest.mark.parametrize(
    "setting, value",
    [
        ("connect", 0),
        ("read", -1.0),
        ("deadline", 0.0),
        ("deadline", float("inf")),
        ("deadline", "5"),
        ("read", True),
        ("max_body_bytes", -1),
        ("max_body_bytes", 1.5),
        ("max_body_bytes", "1000"),
        ("connect", float("nan")),
    ],
)
def test_bad_settings_are_refused(setting, value):
    with pytest.raises(ValueError, match=setting):
        LimitedRequests(**{setting: value})


def fake_module():
    module = types.ModuleType("Fake")
    module.requests = requests
    return module


def test_install_binds_the_stand_in_and_remove_restores():
    module = fake_module()
    stand_in = install_request_limits(
        module, connect=1.0, read=2.0, deadline=3.0, max_body_bytes=4, follow_redirects=False
    )
    assert module.requests is stand_in
    assert (
        stand_in.connect,
        stand_in.read,
        stand_in.deadline,
        stand_in.max_body_bytes,
        stand_in.follow_redirects,
    ) == (1.0, 2.0, 3.0, 4, False)
    remove_request_limits(module)
    assert module.requests is requests
    remove_request_limits(module)  # nothing installed: nothing happens
    assert module.requests is requests


def test_installs_stack_and_come_off_in_order():
    module = fake_module()
    first = install_request_limits(module, deadline=1.0)
    second = install_request_limits(module, deadline=2.0)
    assert module.requests is second and second.library is requests
    second.remove()
    assert module.requests is first
    second.remove()  # already off
    assert module.requests is first
    install_request_limits(module)
    remove_request_limits(module)  # all of them
    assert module.requests is requests


def test_the_stand_in_as_a_context_restores_on_exit():
    module = fake_module()
    with install_request_limits(module, deadline=1.0) as stand_in:
        assert module.requests is stand_in
    assert module.requests is requests


def test_a_hand_bound_stand_in_is_removed_too():
    module = fake_module()
    module.requests = LimitedRequests()
    request_limits.remove(module)
    assert module.requests is requests


def test_install_into_corvane(corvane):
    original = vars(corvane)["requests"]
    stand_in = install_request_limits(corvane, deadline=2.0)
    assert vars(corvane)["requests"] is stand_in
    remove_request_limits(corvane)
    assert vars(corvane)["requests"] is original
