"""Client-side helpers and small plants shared by the simulated platform tests."""

from __future__ import annotations

import ast
from urllib.parse import quote

import requests

START = "2026-01-05 00:00:00"
START_MS = 1_767_571_200_000  # START in epoch ms, UTC
PERIOD = 300_000
TIMEOUT = 5  # seconds; every request in these tests is bounded by it


def at(i: int) -> int:
    """Epoch ms of row i of the small plants."""
    return START_MS + i * PERIOD


def client_values(text: str) -> list:
    """What the client does with a historian body: strip quotes, null -> 0, literal, element [1]."""
    return [row[1] for row in ast.literal_eval(text.replace('"', "").replace("null", "0"))]


def encode(value: str) -> str:
    """Percent-encode every byte except A-Za-z0-9-._~, as the client does for the cleaning service."""
    return quote(value, safe="-._~")


def historian_get(platform, item, start=START, end="2026-01-05 00:20:00", period=None, **extra):
    params = {"ItemName": item, "StartingTime": start, "TerminalTime": end, **extra}
    if period is not None:
        params["SamplingPeriod"] = period
    return requests.get(
        platform.historian_url,
        params=params,
        timeout=TIMEOUT,
        headers={"Content-Type": "application/json;charset=utf-8"},
    )


def cleaning_get(
    platform,
    items,
    pieces,
    constraint="1==1 and ()",
    period="300000",
    dcount="6",
    raw: dict[str, str] | None = None,
):
    """GET the cleaning service; items are (name, dead_zone) pairs, pieces (start, end) texts.

    `raw` replaces or adds parameters with already-decoded text (None drops one).
    """
    params = {
        "ItemsInfo": str([{"ItemName": n, "ClearDeadZone": "true" if dz else "false"} for n, dz in items]),
        "SamplingTimePeriods": str([{"StartingTime": a, "TerminalTime": b} for a, b in pieces]),
        "Constraint": constraint,
        "SamplingPeriod": period,
        "DCount": dcount,
    }
    params.update(raw or {})
    query = "&".join(f"{k}={encode(v)}" for k, v in params.items() if v is not None)
    return requests.get(f"{platform.cleaning_url}?{query}", timeout=TIMEOUT)


# A: 3 repeated four times at rows 2..5, missing at row 8. B: 5 repeated seven times.
# C: wobbles within 0.1 of 1.0 for four rows. D: a point only constraints refer to.
SMALL = {
    "A": [1, 2, 3, 3, 3, 3, 7, 8, None, 10],
    "B": [5, 5, 5, 5, 5, 5, 5, 1, 2, 3],
    "C": [1.0, 1.05, 0.97, 1.02, 5, 5.01, 9, 8, 7, 6],
    "D": [0, 1, 0, 1, 0, 1, None, 1, 0, 1],
}
SMALL_END = "2026-01-05 00:50:00"  # end of row 9's hold interval
