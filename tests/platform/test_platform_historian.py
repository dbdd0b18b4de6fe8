"""Historian answers: row form, half-open sampling with sample-and-hold, periods and errors."""

import json

import pytest
import requests

from platform_helpers import START, TIMEOUT, at, client_values, historian_get


def test_rows_are_integer_ms_and_values_that_survive_the_client_parse(small_platform):
    r = historian_get(small_platform, "A", end="2026-01-05 00:20:00")
    assert r.status_code == 200
    assert r.headers["Content-Type"].startswith("application/json")
    rows = json.loads(r.text)
    assert rows == [[at(0), 1.0], [at(1), 2.0], [at(2), 3.0], [at(3), 3.0]]
    assert all(type(t) is int for t, _ in rows)
    assert client_values(r.text) == [1.0, 2.0, 3.0, 3.0]


@pytest.mark.parametrize(
    "start, end, period, expected",
    [
        # half-open: the end instant itself is not sampled
        ("2026-01-05 00:10:00", "2026-01-05 00:15:00", None, [[at(2), 3.0]]),
        ("2026-01-05 00:10:00", "2026-01-05 00:10:00", None, []),
        ("2026-01-05 00:10:00", "2026-01-05 00:05:00", None, []),
        # an end between samples still includes the last instant before it
        ("2026-01-05 00:00:00", "2026-01-05 00:06:00", None, [[at(0), 1.0], [at(1), 2.0]]),
        # sample-and-hold at a finer period
        (
            "2026-01-05 00:03:00",
            "2026-01-05 00:09:00",
            "120000",
            [[at(0) + 180_000, 1.0], [at(1) + 0, 2.0], [at(1) + 120_000, 2.0]],
        ),
        # missing sample, before the start and after the end of the series are null
        ("2026-01-05 00:40:00", "2026-01-05 00:55:00", None, [[at(8), None], [at(9), 10.0], [at(10), None]]),
        ("2026-01-04 23:55:00", "2026-01-05 00:05:00", None, [[at(-1), None], [at(0), 1.0]]),
    ],
)
def test_sampling_pieces(small_platform, start, end, period, expected):
    r = historian_get(small_platform, "A", start=start, end=end, period=period)
    assert r.status_code == 200
    assert r.json() == expected


def test_adjacent_pieces_do_not_double_count(small_platform):
    first = historian_get(small_platform, "B", start=START, end="2026-01-05 00:15:00").json()
    second = historian_get(small_platform, "B", start="2026-01-05 00:15:00", end="2026-01-05 00:30:00").json()
    whole = historian_get(small_platform, "B", start=START, end="2026-01-05 00:30:00").json()
    assert first + second == whole and len(whole) == 6


@pytest.mark.parametrize("period", [None, "", "abc", "0", "-300000", "1.5"])
def test_missing_or_invalid_period_uses_the_points_own(small_platform, period):
    r = historian_get(small_platform, "A", end="2026-01-05 00:15:00", period=period)
    assert [t for t, _ in r.json()] == [at(0), at(1), at(2)]


@pytest.mark.parametrize(
    "params, status, fragment",
    [
        ({"StartingTime": "2026-01-05T00:00:00"}, 400, "2026-01-05T00:00:00"),
        ({"StartingTime": "2026-1-5 00:00:00"}, 400, "YYYY-MM-DD HH:MM:SS"),
        ({"TerminalTime": "2026-02-30 00:00:00"}, 400, "2026-02-30"),
        ({"TerminalTime": "1767571200000"}, 400, "1767571200000"),
        ({"ItemName": "Nope"}, 404, "Nope"),
        ({"StartingTime": None}, 400, "StartingTime"),
        ({"ItemName": None}, 400, "ItemName"),
    ],
)
def test_bad_requests(small_platform, params, status, fragment):
    query = {"ItemName": "A", "StartingTime": START, "TerminalTime": "2026-01-05 00:15:00", **params}
    r = requests.get(small_platform.historian_url, params=query, timeout=TIMEOUT)  # None drops a key
    assert r.status_code == status
    assert r.headers["Content-Type"].startswith("text/plain")
    assert fragment in r.text


def test_unknown_path_is_404(small_platform):
    r = requests.get(small_platform.historian_url.replace("Float", "Double"), timeout=TIMEOUT)
    assert r.status_code == 404
