"""SIGINT and SIGTERM for the command line, its servers and its temporary files: one context
manager, `handled`, says what they do for a block; `StopFlag` and `deferred` are built on it."""

from __future__ import annotations

import contextlib
import signal
import threading
from collections.abc import Callable, Iterator
from types import FrameType, TracebackType

SIGNALS = (signal.SIGINT, signal.SIGTERM)


@contextlib.contextmanager
def handled(action: Callable[[int], object], then: Callable[[int], object] | None = None) -> Iterator[None]:
    """For the block, SIGINT and SIGTERM call `action(signum)`; afterwards the handlers from
    before are back, or, with `then`, `then(signum)` is what they call from there on (a program's
    own handlers for the time after its work, until the process ends).

    A signal the process was started to ignore (a background job of a shell without job control,
    nohup) stays ignored. Python runs handlers on the main thread only: elsewhere the block runs
    as it is and the main thread's handlers stay in charge."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def during(signum: int, frame: FrameType | None) -> None:
        action(signum)

    previous = {}
    for sig in SIGNALS:
        if signal.getsignal(sig) is not signal.SIG_IGN:
            previous[sig] = signal.signal(sig, during)
    try:
        yield
    finally:
        if then is not None:

            def after(signum: int, frame: FrameType | None) -> None:
                then(signum)

            for sig in previous:
                signal.signal(sig, after)
        else:
            for sig, handler in previous.items():
                # None: a handler not set from Python, which cannot be put back from here.
                signal.signal(sig, signal.SIG_DFL if handler is None else handler)


class StopFlag:
    """SIGINT and SIGTERM only note the signal for the block; the work polls `stop()` (the number
    of the first signal, 0 before) and ends at its next step. A handler that raised would surface
    in whatever code runs at that moment (a garbage-collection callback, Dask's cluster start) and
    could be swallowed there."""

    def __init__(self) -> None:
        self.signum = 0
        self._came = threading.Event()
        self._block: contextlib.AbstractContextManager[None] | None = None

    def __call__(self) -> int:
        return self.signum

    def wait(self, seconds: float) -> int:
        """Waits up to `seconds`, less when a signal comes; the signal's number, or 0."""
        self._came.wait(seconds)
        return self.signum

    def _note(self, signum: int) -> None:
        self.signum = self.signum or signum
        self._came.set()

    def __enter__(self) -> StopFlag:
        self._block = handled(self._note)
        self._block.__enter__()
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, tb: TracebackType | None
    ) -> None:
        assert self._block is not None
        self._block.__exit__(kind, error, tb)


@contextlib.contextmanager
def deferred() -> Iterator[None]:
    """Holds SIGINT and SIGTERM for the block, then lets the first one act as it would have: a
    temporary file or folder is made and registered for removal, or removed, as a whole, so
    Ctrl-C never leaves one behind half made."""
    came: list[int] = []
    try:
        with handled(came.append):
            yield
    finally:
        if came:
            signal.raise_signal(came[0])
