"""Waits on events, not on the clock: a condition polled until it holds, under an outer bound
generous enough for a loaded machine, and a clock a test steps by hand."""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from typing import TypeVar

T = TypeVar("T")


def wait_until(
    predicate: Callable[[], T],
    timeout: float,
    what: str | Callable[[], str],
    interval: float = 0.05,
) -> T:
    """The first true value `predicate()` gives, polled every `interval` seconds. Past `timeout`
    seconds an AssertionError names `what` (a callable is asked only then, e.g. for a log). An
    exception of the predicate (a process that died, say) ends the wait at once."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            detail = what() if callable(what) else what
            raise AssertionError(f"not within {timeout:g} s: {detail}")
        time.sleep(interval)


class SteppedClock:
    """A monotonic clock in seconds that stands still until the test moves it: what `LivePlant`
    (its `clock`) keeps time by, so the plant reaches an instant when the test says so."""

    def __init__(self, start: float = 0.0) -> None:
        self._now = start
        self._lock = threading.Lock()

    def __call__(self) -> float:
        with self._lock:
            return self._now

    def advance_to(self, seconds: float) -> None:
        with self._lock:
            if seconds < self._now:
                raise ValueError(f"a clock does not go back: {seconds} < {self._now}")
            self._now = seconds
