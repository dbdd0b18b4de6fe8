"""Simulated plant data platform: stand-ins for the historian and cleaning HTTP services.

Formats
-------
* Time notation "YYYY-MM-DD HH:MM:SS", naive, read as UTC; on the wire instants are
  integer epoch milliseconds. SamplingPeriod and point periods are milliseconds. Times a
  user writes (parse_time) may also be ISO 8601.
* A point holds samples every `period_ms` from its start; NaN is a missing sample.
  Sampling a piece [start, end) gives instants start, start+period, ... strictly before
  end; the value at an instant is the sample at or before it (sample-and-hold), missing
  before the first sample and after the last sample's period.

Historian  GET http://ADDR:9000/ulowebapi/ulotime/GetSamplingValueArrayFloat
  ItemName, StartingTime, TerminalTime, optional SamplingPeriod (missing/invalid: the
  point's own period). Answer: JSON array of rows [epoch_ms, value-or-null].
  Bad time text -> 400, unknown point -> 404 (text/plain messages).

Cleaning   GET http://ADDR:PORT/ulowebapi/ulotime/GetCleaningData
  ItemsInfo, SamplingTimePeriods (Python literals, read with ast.literal_eval), Constraint,
  SamplingPeriod (missing/invalid: 300000), DCount (missing/invalid or < 2: 6).
  Per time piece, in order: sample every ItemsInfo point and every point the constraint
  names; drop an instant where any of them is missing (or not finite); drop it where the
  constraint is false; for each point with ClearDeadZone "true" drop every instant of a
  frozen run: at least DCount consecutive samples of the piece staying within the point's
  dead band (default 0: exact repeats) of the run's first value (runs are formed left to
  right on the raw samples of the piece; a missing sample ends a run). Pieces are
  concatenated. Answer: {"ClearData": [row per ItemsInfo entry], "Times": [epoch_ms],
  "ItemNames": [...]}, rows aligned. Malformed parameters or constraint, or an unknown
  point -> 400 naming the problem. The constraint grammar is in `constraint`.

Faults (SimulatedPlatform.set_fault(service, mode, times=None, **options)): down, error500,
not_json, wrong_shape, ragged, nulls, json_string, no_rows, delay, reset, truncated, huge,
invalid_utf8; options and defaults in `faults.FAULT_MODES`.

Use
---
    with running_platform(make_plant({"A": [1, 2, 3]})) as p:    # or SimulatedPlatform(...)
        p.config_values()   # {"_ULO_IP": "127.x.y.z", "_CLEAN_IP": "127.x.y.z:port"}
        p.requests          # RecordedRequest list, in arrival order
    python -m corvane_kit.platform --data FILE --names u1=TAG1 (see `cli`)

The names below are imported on first use, so that `corvane-kit serve --help` (this package's
`cli`) loads none of the simulator.
"""

import importlib
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from corvane_kit.vocabulary import DEFAULT_PERIOD_MS, format_time, parse_time

    from .constraint import Constraint, ConstraintError
    from .plant import PlantData, Point
    from .server import FAULT_MODES, SERVICES, RecordedRequest, SimulatedPlatform
    from .testing import make_plant, platform_fixture, running_platform

# Name -> the module that defines it.
_HOMES = {
    "DEFAULT_PERIOD_MS": "corvane_kit.vocabulary",
    "format_time": "corvane_kit.vocabulary",
    "parse_time": "corvane_kit.vocabulary",
    "Constraint": "corvane_kit.platform.constraint",
    "ConstraintError": "corvane_kit.platform.constraint",
    "PlantData": "corvane_kit.platform.plant",
    "Point": "corvane_kit.platform.plant",
    "FAULT_MODES": "corvane_kit.platform.server",
    "SERVICES": "corvane_kit.platform.server",
    "RecordedRequest": "corvane_kit.platform.server",
    "SimulatedPlatform": "corvane_kit.platform.server",
    "make_plant": "corvane_kit.platform.testing",
    "platform_fixture": "corvane_kit.platform.testing",
    "running_platform": "corvane_kit.platform.testing",
}
__all__ = [
    "DEFAULT_PERIOD_MS",
    "FAULT_MODES",
    "SERVICES",
    "Constraint",
    "ConstraintError",
    "PlantData",
    "Point",
    "RecordedRequest",
    "SimulatedPlatform",
    "format_time",
    "make_plant",
    "parse_time",
    "platform_fixture",
    "running_platform",
]


def __getattr__(name: str):
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(home), name)
    globals()[name] = value
    return value
