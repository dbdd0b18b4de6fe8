"""The kinds of alarm a sensor's windows are judged by, by the name its windows, episodes and
alerts carry.

A kind of alarm is a module registered in KINDS by its name, in the order a window's alarm kinds
are joined ("residual+inputs"). It judges a sensor's windows in time order from a small state it
keeps (JSON: the sensor's chart state holds it between runs, so new windows are judged from it
alone), and says what its alarm means and how the pages show it:

- `MEANING`: what its alarm says about the sensor, for the report;
- `FILL`: the colour its episodes are shaded in; `CHARTS`: the charts that shade them;
- `NAMES`: how its episodes name their inputs: "contributors" (those behind the alarm) or
  "moved" (those that moved most while it lasted);
- `start(sensor, baseline, normal)`: its state before the first window, from the baseline's
  windows with figures (in time order) and the sensor's normal data (or None);
- `judge(sensor, state, rows, good)`: each row's judgement (None: not judged, e.g. the window
  has no figures of this kind; else an object whose `alarm` says whether it alarms and `out`
  whether it was out of its limits) and the state after them; `good` says which rows have
  figures. It may set columns of the rows it judges;
- `ready(state)`: whether it has its limits (a sensor no kind is ready for has "no baseline");
- `left(row)`: where the row tells, the time its episode began inside the window (or None).

Everything else (the store's checks, the episodes, the alerts, the metrics, the pages, the
command line's --fail-on) reads the kinds from here.
"""

from __future__ import annotations

import functools
import importlib
import itertools
import re
from types import ModuleType

KINDS = {
    "residual": "corvane_kit.monitor.alarm_residual",
    "inputs": "corvane_kit.monitor.alarm_inputs",
}


_NAME = re.compile(r"[a-z][a-z0-9_]*")


def names() -> tuple[str, ...]:
    """The kinds' names, in the order they are joined. A name is plain lower-case words: it is
    a value of the store's checks, the metrics' labels and alert ids."""
    bad = [n for n in KINDS if not _NAME.fullmatch(n)]
    if bad:
        raise ValueError(f"kind of alarm {bad[0]!r}: a name is lower-case letters, digits and _")
    return tuple(KINDS)


@functools.cache
def _module(path: str) -> ModuleType:
    return importlib.import_module(path)


def kind(name: str) -> ModuleType:
    return _module(KINDS[name])


def kinds() -> list[tuple[str, ModuleType]]:
    return [(name, kind(name)) for name in KINDS]


def joined(alarming) -> str:
    """The alarm kind a window carries: the kinds in `alarming`, in the registry's order."""
    alarming = set(alarming)
    return "+".join(name for name in KINDS if name in alarming)


def combinations(of: tuple[str, ...] | None = None) -> tuple[str, ...]:
    """Every alarm kind a window may carry ("" first: no alarm)."""
    found = names() if of is None else of
    return tuple("+".join(c) for n in range(len(found) + 1) for c in itertools.combinations(found, n))
