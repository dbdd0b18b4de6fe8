"""Fault modes of both services, switched at run time and cleared again."""

import json
import socket
import time
from urllib.parse import urlsplit

import pytest
import requests

from platform_helpers import START, TIMEOUT, at, cleaning_get, client_values, historian_get

END = "2026-01-05 00:15:00"
ROWS = [[at(0), 1.0], [at(1), 2.0], [at(2), 3.0]]
CLEAR = [[1.0, 2.0, 3.0], [5.0, 5.0, 5.0]]
OTHER = {"historian": "cleaning", "cleaning": "historian"}


def call(platform, service):
    if service == "historian":
        return historian_get(platform, "A", end=END)
    return cleaning_get(platform, [("A", False), ("B", False)], [(START, END)])


def assert_normal(platform, service):
    r = call(platform, service)
    assert r.status_code == 200
    assert r.json() == ROWS if service == "historian" else r.json()["ClearData"] == CLEAR


def raw_get(url):
    """One request over a plain socket: (status line + headers text, body bytes as received)."""
    parts = urlsplit(url)
    with socket.create_connection((parts.hostname, parts.port or 80), timeout=TIMEOUT) as s:
        s.sendall(f"GET {parts.path}?{parts.query} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        data = b""
        try:
            while chunk := s.recv(65536):
                data += chunk
        except ConnectionResetError:
            pass
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def request_url(platform, service):
    return call(platform, service).url  # a good request's URL, reused raw


SERVICES = ["historian", "cleaning"]


@pytest.mark.parametrize("service", SERVICES)
def test_down_closes_only_that_listener_until_cleared(small_platform, service):
    before = small_platform.config_values()
    small_platform.set_fault(service, "down")
    with pytest.raises(requests.ConnectionError):
        call(small_platform, service)
    assert_normal(small_platform, OTHER[service])
    small_platform.clear_faults()
    assert small_platform.config_values() == before
    assert_normal(small_platform, service)


@pytest.mark.parametrize("service", SERVICES)
def test_error500_is_an_html_page(small_platform, service):
    small_platform.set_fault(service, "error500")
    r = call(small_platform, service)
    assert r.status_code == 500
    assert r.headers["Content-Type"].startswith("text/html") and "<html>" in r.text
    assert_normal(small_platform, OTHER[service])


@pytest.mark.parametrize("service", SERVICES)
def test_not_json_is_plain_text_with_status_200(small_platform, service):
    small_platform.set_fault(service, "not_json")
    r = call(small_platform, service)
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/plain")
    with pytest.raises(ValueError):
        r.json()
    with pytest.raises((ValueError, SyntaxError)):
        client_values(r.text)


@pytest.mark.parametrize(
    "service, mode, options, key, expected",
    [
        ("historian", "wrong_shape", {}, None, [1.0, 2.0, 3.0]),
        ("historian", "wrong_shape", {"variant": "object"}, None, {"Data": ROWS}),
        ("historian", "ragged", {}, None, [[at(0), 1.0], [at(1)], [at(2), 3.0]]),
        ("historian", "nulls", {}, None, [[at(0), 1.0], [at(1), 2.0], [at(2), None]]),
        ("historian", "nulls", {"every": 2}, None, [[at(0), 1.0], [at(1), None], [at(2), 3.0]]),
        ("historian", "no_rows", {}, None, []),
        ("cleaning", "wrong_shape", {}, None, CLEAR),
        ("cleaning", "wrong_shape", {"variant": "object"}, None, {"Data": CLEAR}),
        ("cleaning", "ragged", {}, "ClearData", [[1.0, 2.0, 3.0], [5.0, 5.0]]),
        ("cleaning", "nulls", {}, "ClearData", [[1.0, 2.0, None], [5.0, 5.0, None]]),
        ("cleaning", "no_rows", {}, "ClearData", [[], []]),
    ],
)
def test_shape_faults(small_platform, service, mode, options, key, expected):
    small_platform.set_fault(service, mode, **options)
    r = call(small_platform, service)
    assert r.status_code == 200
    body = r.json()
    assert (body if key is None else body[key]) == expected


def test_ragged_with_a_single_row_still_gives_rows_of_different_lengths(small_platform):
    small_platform.set_fault("cleaning", "ragged")
    rows = cleaning_get(small_platform, [("A", False)], [(START, END)]).json()["ClearData"]
    assert len({len(row) for row in rows}) > 1


@pytest.mark.parametrize("service", SERVICES)
def test_json_string_wraps_the_whole_answer(small_platform, service):
    small_platform.set_fault(service, "json_string")
    r = call(small_platform, service)
    assert r.text.startswith('"') and isinstance(r.json(), str)
    inner = json.loads(r.json())
    assert inner == ROWS if service == "historian" else inner["ClearData"] == CLEAR
    if service == "historian":
        assert client_values(r.text) == [1.0, 2.0, 3.0]  # quote stripping undoes the wrapping


@pytest.mark.parametrize("service", SERVICES)
def test_delay_then_normal_answer(small_platform, service):
    small_platform.set_fault(service, "delay", seconds=0.6)
    t0 = time.monotonic()
    assert_normal(small_platform, service)
    assert time.monotonic() - t0 >= 0.6


@pytest.mark.parametrize("service", SERVICES)
def test_reset_sends_headers_and_part_of_the_body(small_platform, service):
    url = request_url(small_platform, service)
    small_platform.set_fault(service, "reset")
    with pytest.raises((requests.exceptions.ChunkedEncodingError, requests.ConnectionError)):
        call(small_platform, service)
    head, body = raw_get(url)
    assert head.startswith("HTTP/1.0 200")
    declared = int(
        next(line.split(":")[1] for line in head.split("\r\n") if line.lower().startswith("content-length"))
    )
    assert 0 < len(body) < declared


@pytest.mark.parametrize("service", SERVICES)
def test_truncated_declares_more_than_it_sends(small_platform, service):
    url = request_url(small_platform, service)
    small_platform.set_fault(service, "truncated", missing=500)
    with pytest.raises(requests.exceptions.ChunkedEncodingError):
        call(small_platform, service)
    head, body = raw_get(url)
    declared = int(
        next(line.split(":")[1] for line in head.split("\r\n") if line.lower().startswith("content-length"))
    )
    assert declared == len(body) + 500
    json.loads(body)  # what was sent is the whole, valid answer


@pytest.mark.parametrize("service", SERVICES)
def test_huge_is_valid_and_at_least_the_size_asked(small_platform, service):
    small_platform.set_fault(service, "huge", size=3_000_000)
    r = call(small_platform, service)
    assert r.status_code == 200 and len(r.content) >= 3_000_000
    body = r.json()
    if service == "historian":
        assert all(len(row) == 2 for row in body) and isinstance(body[0][0], int)
    else:
        assert len(body["ClearData"]) == 2 and len(body["ClearData"][0]) == len(body["ClearData"][1])


@pytest.mark.parametrize("service", SERVICES)
def test_invalid_utf8_body(small_platform, service):
    small_platform.set_fault(service, "invalid_utf8")
    r = call(small_platform, service)
    assert r.status_code == 200
    with pytest.raises(UnicodeDecodeError):
        r.content.decode("utf-8")


def test_a_fault_for_a_number_of_requests_clears_itself(small_platform):
    small_platform.set_fault("historian", "error500", times=2)
    assert [call(small_platform, "historian").status_code for _ in range(3)] == [500, 500, 200]
    assert small_platform.faults == {}


def test_shape_faults_leave_error_answers_alone(small_platform):
    small_platform.set_fault("historian", "no_rows")
    assert historian_get(small_platform, "Nope").status_code == 404


@pytest.mark.parametrize(
    "service, mode, options, error",
    [
        ("archive", "down", {}, ValueError),
        ("historian", "flaky", {}, ValueError),
        ("historian", "delay", {"seconds": 10.5}, ValueError),
        ("historian", "delay", {"seconds": -1}, ValueError),
        ("cleaning", "huge", {"size": 0}, ValueError),
        ("cleaning", "error500", {"seconds": 1}, TypeError),
        ("cleaning", "down", {"times": 1}, ValueError),
    ],
)
def test_bad_fault_settings_are_refused(small_platform, service, mode, options, error):
    with pytest.raises(error):
        small_platform.set_fault(service, mode, **options)
    assert small_platform.faults == {}
