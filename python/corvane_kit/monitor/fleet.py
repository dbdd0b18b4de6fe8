"""The fleet file: which platform to watch, which soft sensors, their requests, windows and baselines.

A fleet file is TOML::

    [platform]                      # either an embedded simulated platform with a chosen plant ...
    plant = "debutanizer"           #   "debutanizer" or "tep:RECORD" (a shipped TEP record)
    # ulo_ip = "10.1.2.3"           # ... or a real platform's addresses (both, no plant)
    # clean_ip = "10.1.2.4:8080"
    connect_timeout = 5.0           # request time limits in the workers, seconds
    read_timeout = 60.0

    [defaults]                      # any sensor key, used where a sensor does not set it
    window = "4h"                   # window length; "90m", "4h", "1d", or seconds as a number
    step = "4h"                     # step between window starts
    baseline = ["2026-01-05 12:00:00", "2026-01-07 00:00:00"]   # normal behaviour, [from, to)
    interval = 300000               # historian sampling period, ms (history fallback)
    condition = "[DB.REFLUX_FLOW]>=0.05"

    [[sensor]]
    name = "c4-bottoms"
    model = "c4_model.json"         # relative to the fleet file; "package:NAME" = packaged document
    points = ["DB.TOP_TEMP", "DB.C4_BOTTOMS"]
    types = [0, 1]                  # 0 input, 1 measured output (exactly one), other = carried
    dead = [1, 0]                   # optional, default all 0: clean out frozen values
    limit = [1, 1]                  # optional, default all 0: keep only lo < value < hi
    uplow = ["0,1", "0,1"]          # optional, default all "": "lo,hi" per point
    [sensor.monitor]                # optional chart settings (see `charts.ChartSettings`)
    rmse_k = 3.0

Window starts lie on a grid anchored at the sensor's baseline start, so a later run over another
span meets the same windows (that is what lets a run resume).

Every value is checked for type, finiteness and range (the MAX_ bounds below), one checker per
key in SENSOR_CHECKS; a new sensor key is one entry there and one field of Sensor.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import math
import re
import tomllib
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass, field
from importlib import resources
from pathlib import Path
from typing import Any

import corvane_kit.monitor.health as health
from corvane_kit.files import FileRefused, read_text
from corvane_kit.monitor.charts import ChartSettings
from corvane_kit.monitor.keys import InvalidValue, Key, Reading, seconds_up_to
from corvane_kit.monitor.keys import shown as _show
from corvane_kit.monitor.live_settings import LIVE_TABLES, LiveSettings, live_settings
from corvane_kit.vocabulary import TIME_EXAMPLES, TimeFormatError, format_time, parse_duration, parse_time

# Bounds of what a fleet file may ask for: far beyond what a plant needs, near enough that a slip
# of a digit is refused at once instead of a run that never ends or takes the machine's memory.
MAX_PLANNED_WINDOWS = 1_000_000  # windows one run may plan, all sensors together
MAX_INTERVAL_MS = 86_400_000  # historian sampling period: at most a day
MAX_TIMEOUT_S = 3600.0  # connect_timeout and read_timeout: at most an hour
MAX_POINTS = 1000  # points of one sensor
MAX_TAG = 200  # characters of one tag, type code or bound pair
MAX_CONDITION = 4000  # characters of a cleaning condition
MAX_NAME = 100  # characters of a sensor name
MAX_UNIT = 40  # characters of a unit
MAX_NORMAL_ENTRIES = 100  # records and periods of normal data of one sensor
MAX_NORMAL_SAMPLES = 2_000_000  # samples the normal periods of one sensor may hold
DEFAULT_INTERVAL_MS = 300_000

PLATFORM_KEYS = {"plant", "ulo_ip", "clean_ip", "connect_timeout", "read_timeout"}
TOP_KEYS = {"platform", "defaults", "sensor"} | LIVE_TABLES
_NAME_RE = re.compile(r"[A-Za-z0-9_.\-]+")
_CODE_RE = re.compile(r"[^,\s]{1,20}")
_BOUNDS_RE = re.compile(r"(-?[0-9]{1,15}),(-?[0-9]{1,15})")
_CONTROL_RE = re.compile(r"[\x00-\x1f\x7f]")
_LABEL = r"[A-Za-z0-9](?:[A-Za-z0-9\-]{0,61}[A-Za-z0-9])?"
_HOST = rf"(?:{_LABEL}(?:\.{_LABEL})*|\[[0-9A-Fa-f:.]+\])"
_HOST_RE = re.compile(_HOST)
_HOST_PORT_RE = re.compile(rf"{_HOST}(?::([0-9]{{1,5}}))?")


class FleetError(ValueError):
    """The fleet file has faults; `problems` holds one line per fault."""

    def __init__(self, source: str, problems: list[str]):
        self.problems = problems
        if len(problems) == 1:
            super().__init__(f"{source}: {problems[0]}")
        else:
            super().__init__(
                f"{source}: {len(problems)} problem(s)\n" + "\n".join(f"  - {p}" for p in problems)
            )


@dataclass(frozen=True)
class Platform:
    plant: str | None = None
    ulo_ip: str | None = None
    clean_ip: str | None = None
    connect_timeout: float = 5.0
    read_timeout: float = 60.0


@dataclass(frozen=True)
class Sensor:
    name: str
    model_text: str
    points: tuple[str, ...]
    types: tuple[str, ...]
    dead: tuple[str, ...]
    limit: tuple[str, ...]
    uplow: tuple[str, ...]
    condition: str
    window_ms: int
    step_ms: int
    baseline: tuple[int, int]
    interval: int
    chart: ChartSettings = field(default_factory=ChartSettings)
    inputs: health.InputSettings = field(default_factory=health.InputSettings)
    unit: str = ""  # of the output (and so of RMSE and bias), shown on the pages

    @property
    def output(self) -> str:
        return self.points[self.types.index("1")]

    def request(self, start_ms: int, end_ms: int) -> dict:
        """The evaluation request of one window, without its "model" (the workers hold that)."""
        return {
            "point": ",".join(self.points),
            "type": ",".join(self.types),
            "time": f"{format_time(start_ms)},{format_time(end_ms)}",
            "dead": ",".join(self.dead),
            "limit": ",".join(self.limit),
            "uplow": ";".join(self.uplow),
            "condition": self.condition,
            "interval": self.interval,
        }

    def _grid(self, lo: int, hi: int) -> range:
        """Grid steps k whose window [anchor + k step, + window) lies inside [lo, hi)."""
        anchor = self.baseline[0]
        first = -(-(lo - anchor) // self.step_ms)
        last = (hi - self.window_ms - anchor) // self.step_ms
        return range(first, max(first, last + 1))

    def count_windows(self, from_ms: int, to_ms: int) -> int:
        """How many windows `windows` gives, counted without making them."""
        span, base = self._grid(from_ms, to_ms), self._grid(*self.baseline)
        both = range(max(span.start, base.start), min(span.stop, base.stop))
        return len(span) + len(base) - len(both)

    def windows(self, from_ms: int, to_ms: int) -> list[tuple[int, int]]:
        """Windows [start, end) of the grid inside [from, to), the baseline's always included."""
        anchor = self.baseline[0]
        runs = sorted(
            (r for r in (self._grid(from_ms, to_ms), self._grid(*self.baseline)) if r), key=lambda r: r.start
        )
        # Two runs of grid steps, in order: merged into one where they meet or overlap.
        if len(runs) == 2 and runs[1].start <= runs[0].stop:
            runs = [range(runs[0].start, max(runs[0].stop, runs[1].stop))]
        return [
            (anchor + k * self.step_ms, anchor + k * self.step_ms + self.window_ms)
            for run in runs
            for k in run
        ]

    def in_baseline(self, start_ms: int, end_ms: int) -> bool:
        return self.baseline[0] <= start_ms and end_ms <= self.baseline[1]

    def fingerprint(self) -> str:
        """Changes whenever a setting that shapes a window's result changes."""
        data = dataclasses.asdict(self)
        data.pop("chart")  # chart settings only change statuses, which are recomputed
        return hashlib.sha256(json.dumps(data, sort_keys=True).encode()).hexdigest()[:16]


@dataclass(frozen=True)
class Fleet:
    platform: Platform
    sensors: tuple[Sensor, ...]
    source: str = "<fleet>"
    live: LiveSettings = field(default_factory=LiveSettings)  # [follow] and [alerts]

    def sensor(self, name: str) -> Sensor:
        return next(s for s in self.sensors if s.name == name)

    def check_plan(self, from_ms: int, to_ms: int) -> int:
        """The number of windows a run over [from, to) plans; FleetError past the limit, before
        any window is made."""
        counts = {s.name: s.count_windows(from_ms, to_ms) for s in self.sensors}
        total = sum(counts.values())
        if total > MAX_PLANNED_WINDOWS:
            most = max(counts, key=lambda name: counts[name])
            raise FleetError(
                self.source,
                [
                    f"the run would plan {total:,} windows ({len(counts)} sensor(s), {most}: "
                    f"{counts[most]:,}), more than the {MAX_PLANNED_WINDOWS:,} one run may plan: "
                    "shorten --from/--to or lengthen step"
                ],
            )
        return total


# --- Sensor keys: one checker each ---------------------------------------------------------------


def _text(value, limit: int, what: str = "a text") -> str:
    if not isinstance(value, str):
        raise InvalidValue(f"must be {what}")
    if len(value) > limit:
        raise InvalidValue(f"{_show(value)} is {len(value)} characters long, more than {limit}")
    if _CONTROL_RE.search(value):
        raise InvalidValue(f"{_show(value)} holds a control character (a line break or a tab)")
    return value


def _name(value, reading: Reading) -> str:
    if not isinstance(value, str) or not _NAME_RE.fullmatch(value):
        raise InvalidValue("must be letters, digits, '_', '.' or '-'")
    if len(value) > MAX_NAME:
        raise InvalidValue(f"is longer than {MAX_NAME} characters")
    return value


def _unit(value, reading: Reading) -> str:
    return "" if value is None else _text(value, MAX_UNIT, 'a text such as "mol %"')


def _points(value, reading: Reading) -> tuple[str, ...]:
    if not isinstance(value, list) or not value:
        raise InvalidValue("must be a non-empty list of tags without ','")
    if len(value) > MAX_POINTS:
        raise InvalidValue(f"has {len(value)} tags, more than {MAX_POINTS}")
    for tag in value:
        if not isinstance(tag, str) or not tag or "," in tag:
            raise InvalidValue(f"must be a non-empty list of tags without ',' (found {_show(tag)})")
        _text(tag, MAX_TAG)
    twice = sorted(t for t, n in Counter(value).items() if n > 1)
    if twice:
        raise InvalidValue(f"lists {', '.join(map(repr, twice))} more than once")
    return tuple(value)


def _types(value, reading: Reading) -> tuple[str, ...]:
    if not isinstance(value, list):
        raise InvalidValue("must be a list of type codes (0 input, 1 output)")
    codes: list[str] = []
    for t in value:
        if (type(t) is int and 0 <= t <= 99) or (isinstance(t, str) and _CODE_RE.fullmatch(t)):
            codes.append(str(t))
        else:
            raise InvalidValue(
                f"entry {_show(t)} is not a type code (a whole number 0-99, or a short "
                "text without ',' or blanks)"
            )
    found = tuple(codes)
    faults: list[str] = []
    try:
        reading.count(found)
    except InvalidValue as e:
        faults += e.lines
    if found.count("1") != 1:
        faults.append(f"must mark exactly one point 1 (the measured output), found {found.count('1')}")
    if "0" not in found:
        faults.append("marks no point 0 (a model input)")
    if faults:
        raise InvalidValue(*faults)
    return found


def _flags(value, reading: Reading) -> tuple[str, ...]:
    if value is None:
        return ("0",) * (reading.n or 0)
    if not isinstance(value, list):
        raise InvalidValue("must be a list with one entry per point")
    out = []
    for v in value:
        if isinstance(v, bool):
            out.append("1" if v else "0")
        elif (type(v) is int and v in (0, 1)) or (isinstance(v, str) and v in ("0", "1")):
            out.append(str(v))
        else:
            raise InvalidValue(f"entry {_show(v)} is not 0 or 1")
    return reading.count(tuple(out))


def _uplow(value, reading: Reading) -> tuple[str, ...]:
    if value is None:
        pairs = ("",) * (reading.n or 0)
    else:
        if not isinstance(value, list) or not all(isinstance(u, str) for u in value):
            raise InvalidValue('must be a list of "lo,hi" texts')
        for u in value:
            if ";" in u:
                raise InvalidValue(f"entry {_show(u)} holds ';'")
            _text(u, MAX_TAG)
        pairs = reading.count(tuple(value))
    limit, points = reading.accepted.get("limit"), reading.accepted.get("points")
    if limit is None or points is None:
        return pairs
    faults = []
    for tag, flag, pair in zip(points, limit, pairs, strict=True):
        if flag != "1":
            continue
        m = _BOUNDS_RE.fullmatch(pair)
        if m is None:
            faults.append(
                f'{_show(pair)} of point {_show(tag)} is not two whole numbers "lo,hi", as its limit 1 needs'
            )
        elif int(m.group(1)) >= int(m.group(2)):
            faults.append(f"{_show(pair)} of point {_show(tag)} keeps no value: lo must be below hi")
    if faults:
        raise InvalidValue(*faults)
    return pairs


def _condition(value, reading: Reading) -> str:
    return _text(value, MAX_CONDITION, "a text (the cleaning condition)")


def _interval(value, reading: Reading) -> int:
    if value is None:
        return DEFAULT_INTERVAL_MS
    if type(value) is not int or not 1 <= value <= MAX_INTERVAL_MS:
        raise InvalidValue(
            f"must be a whole number of milliseconds from 1 to {MAX_INTERVAL_MS:,} (a day), "
            f"not {_show(value)}"
        )
    return value


def _duration(value, reading: Reading) -> int:
    try:
        ms = parse_duration(value)
    except ValueError as e:
        raise InvalidValue(str(e)) from None
    interval = reading.accepted.get("interval", 1)
    if ms < interval:
        raise InvalidValue(f"{_show(value)} is shorter than the sampling interval ({interval:,} ms)")
    return ms


def _baseline(value, reading: Reading) -> tuple[int, int]:
    if not (isinstance(value, list) and len(value) == 2):
        raise InvalidValue(f"must be [from, to], two times ({TIME_EXAMPLES})")
    times, faults = [], []
    for t in value:
        try:
            times.append(parse_time(t))
        except TimeFormatError as e:
            faults.append(str(e))
    if faults:
        raise InvalidValue(*faults)
    if times[1] <= times[0]:
        raise InvalidValue("ends before it starts")
    return times[0], times[1]


def _chart(value, reading: Reading) -> ChartSettings:
    if value is None:
        return ChartSettings()
    try:
        return ChartSettings.from_mapping(value)
    except (ValueError, TypeError) as e:
        raise InvalidValue(f"settings: {e}") from None


def _model(value, reading: Reading) -> str:
    if not isinstance(value, str) or not value:
        raise InvalidValue("must name a model document file")
    _text(value, 4096)
    if value.startswith("package:"):
        parts = value[len("package:") :].split("/")
        # Only the package's own data folder: no way up or out of it.
        if not all(_NAME_RE.fullmatch(p) and not p.startswith(".") for p in parts):
            raise InvalidValue(
                f"{_show(value)} names no packaged document (a file of the package's data "
                'folder, such as "package:tep/feed_A.json")'
            )
        path = Path(str(resources.files("corvane_kit").joinpath("data", *parts)))
    else:
        path = Path(value) if Path(value).is_absolute() else reading.base / value
    key = str(path)
    if key not in reading.documents:
        reading.documents[key] = _read_document(path)
    found = reading.documents[key]
    if isinstance(found, list):
        raise InvalidValue(*(f"{_show(value)}: {fault}" for fault in found))
    text, inputs, outputs = found
    types = reading.accepted.get("types")
    if types is not None:
        faults = []
        if inputs != types.count("0"):
            faults.append(
                f"{_show(value)} takes {inputs} input(s), the sensor has "
                f"{types.count('0')} point(s) of type 0"
            )
        if outputs != 1:
            faults.append(
                f"{_show(value)} gives {outputs} outputs, the sensor watches one (its point of type 1)"
            )
        if faults:
            raise InvalidValue(*faults)
    return text


def _read_document(path: Path):
    """(text, inputs, outputs) of a model document whose structure is sound, else its faults.
    The network is not built here: that needs TensorFlow (see `check_models`)."""
    from corvane_kit.model_document import check_document, read_document

    try:
        text = read_text(path, "model document")
    except FileRefused as e:
        return [f"cannot be read ({e.why})"]
    try:
        faults = check_document(text, build=False)
        if faults:
            return faults
        doc = read_document(text)
    except RecursionError:
        return ["nested too deeply to be a model document"]
    except Exception as e:  # noqa: BLE001 (a document the checker trips over is refused, in one line)
        return [f"cannot be checked ({type(e).__name__}: {' '.join(str(e).split())[:120]})"]
    return text, len(doc.mms1["scale_"]), len(doc.mms2["scale_"])


def _normal(value, reading: Reading) -> tuple:
    """Normal data beside the baseline: shipped TEP records and [from, to) periods of the platform,
    bounded in entries and in samples (every period is read from the historian)."""
    if value is None:
        return ()
    if not isinstance(value, list):
        raise InvalidValue('must be a list of "tep:RECORD" names and [from, to] periods')
    if len(value) > MAX_NORMAL_ENTRIES:
        raise InvalidValue(f"has {len(value)} entries, more than {MAX_NORMAL_ENTRIES}")
    from corvane_kit.monitor.plants import known_plant

    out: list[str | tuple[int, int]] = []
    faults: list[str] = []
    samples = 0
    interval = reading.accepted.get("interval", DEFAULT_INTERVAL_MS)
    for item in value:
        if (
            isinstance(item, str)
            and item.startswith("tep:")
            and len(item) <= MAX_NAME
            and not _CONTROL_RE.search(item)
        ):
            fault = known_plant(item)
            if fault:
                faults.append(fault)
            out.append(item)
        elif isinstance(item, list) and len(item) == 2:
            try:
                lo, hi = parse_time(item[0]), parse_time(item[1])
            except TimeFormatError as e:
                faults.append(f"period {_show(item)}: {e}")
                continue
            if hi <= lo:
                faults.append(f"period {_show(item)} ends before it starts")
                continue
            samples += (hi - lo) // interval
            out.append((lo, hi))
        else:
            faults.append(f'entry {_show(item)} is neither "tep:RECORD" nor [from, to]')
    if samples > MAX_NORMAL_SAMPLES:
        faults.append(
            f"periods hold {samples:,} samples at the interval of {interval:,} ms, more "
            f"than the {MAX_NORMAL_SAMPLES:,} read for the limits: name shorter periods"
        )
    if faults:
        raise InvalidValue(*faults)
    return tuple(out)


def _switch(value, reading: Reading) -> bool:
    if value is None:
        return False
    if not isinstance(value, bool):
        raise InvalidValue(f"must be true or false, not {_show(value)}")
    return value


def _fraction(lo: float, hi: float, default: float) -> Callable[[Any, Reading], float]:
    """A checker of a number strictly between lo and hi, `default` when absent."""

    def check(value, reading: Reading) -> float:
        if value is None:
            return default
        if (
            isinstance(value, bool)
            or not isinstance(value, (int, float))
            or not math.isfinite(value)
            or not lo < value < hi
        ):
            raise InvalidValue(f"must be a number above {lo:g} and below {hi:g}, not {_show(value)}")
        return float(value)

    return check


# Every key a sensor (or [defaults]) may hold, in the order they are checked.
SENSOR_CHECKS: dict[str, Key] = {
    "name": Key("name", _name),
    "points": Key("points", _points),
    "types": Key("types", _types),
    "dead": Key("dead", _flags, required=False),
    "limit": Key("limit", _flags, required=False),
    "uplow": Key("uplow", _uplow, required=False),
    "condition": Key("condition", _condition),
    "interval": Key("interval", _interval, required=False),
    "window": Key("window_ms", _duration),
    "step": Key("step_ms", _duration),
    "baseline": Key("baseline", _baseline),
    "monitor": Key("chart", _chart, required=False),
    "model": Key("model_text", _model),
    "unit": Key("unit", _unit, required=False),
    # Input validity: the parts of the Sensor's `inputs` (see health.InputSettings).
    "normal": Key("inputs.normal", _normal, required=False),
    "input_confidence": Key(
        "inputs.confidence", _fraction(0.5, 1.0, health.InputSettings.confidence), required=False
    ),
    "input_variance": Key(
        "inputs.variance", _fraction(0.0, 1.0, health.InputSettings.variance), required=False
    ),
    "sample_alarms": Key("inputs.samples", _switch, required=False),
}
SENSOR_KEYS = set(SENSOR_CHECKS)


def _whole_sensor(reading: Reading) -> list[str]:
    """Faults of keys taken together, once each of them is accepted."""
    accepted = reading.accepted
    if not {"baseline", "window_ms", "step_ms", "chart"} <= set(accepted):
        return []
    (lo, hi), window, step = accepted["baseline"], accepted["window_ms"], accepted["step_ms"]
    count = max((hi - lo - window) // step + 1, 0)
    if count < accepted["chart"].min_baseline:
        return [
            f"baseline holds {count} window(s), the limits need at least {accepted['chart'].min_baseline}"
        ]
    return []


def _sensor(
    raw, defaults: dict, index: int, base: Path, documents: dict, problems: list[str]
) -> Sensor | None:
    if not isinstance(raw, dict):
        problems.append(f"sensor {index + 1}: must be a table ([[sensor]])")
        return None
    name = raw.get("name")
    shown = isinstance(name, str) and _NAME_RE.fullmatch(name) and len(name) <= MAX_NAME
    reading = Reading(f"sensor {index + 1}" + (f" ({name})" if shown else ""), base, documents)
    before = len(problems)
    for key in sorted(set(raw) - SENSOR_KEYS, key=str):
        problems.append(f"{reading.where}: unknown key {_show(key)}")
    entry = {**defaults, **raw}
    if isinstance(defaults.get("monitor"), dict) and isinstance(raw.get("monitor"), dict):
        entry["monitor"] = {**defaults["monitor"], **raw["monitor"]}
    for key, rule in SENSOR_CHECKS.items():
        if key not in entry and rule.required:
            problems.append(f"{reading.where}: {key} is missing")
            continue
        try:
            reading.accepted[rule.field] = rule.check(entry.get(key), reading)
        except InvalidValue as e:
            problems += [f"{reading.where}: {key} {line}" for line in e.lines]
    problems += [f"{reading.where}: {line}" for line in _whole_sensor(reading)]
    if len(problems) > before:
        return None
    # A field "group.part" fills one part of a grouped Sensor field.
    fields = {f: v for f, v in reading.accepted.items() if "." not in f}
    inputs = {f.split(".", 1)[1]: v for f, v in reading.accepted.items() if f.startswith("inputs.")}
    return Sensor(**fields, inputs=health.InputSettings(**inputs))


# --- The platform ------------------------------------------------------------------------------


def _address(value, key: str, with_port: bool) -> str:
    form = "HOST or HOST:PORT" if with_port else "HOST (the historian's port is fixed at 9000)"
    if not isinstance(value, str):
        raise InvalidValue(f"must be a text, {form}")
    m = (_HOST_PORT_RE if with_port else _HOST_RE).fullmatch(value)
    if m is None or len(value) > 255:
        raise InvalidValue(f"{_show(value)} is not an address {form}, without scheme or path")
    if with_port and m.group(1) is not None and not 1 <= int(m.group(1)) <= 65535:
        raise InvalidValue(f"{_show(value)} has port {m.group(1)}; a port is 1-65535")
    return value


def _platform_timeout(value) -> float:
    return seconds_up_to(MAX_TIMEOUT_S, " (an hour)")(value, None)


def _platform(raw, problems: list[str]) -> Platform:
    if not isinstance(raw, dict):
        problems.append("[platform] is missing: give plant = ... or ulo_ip and clean_ip")
        return Platform()
    for key in sorted(set(raw) - PLATFORM_KEYS, key=str):
        problems.append(f"[platform]: unknown key {_show(key)}")
    plant, ulo, clean = raw.get("plant"), raw.get("ulo_ip"), raw.get("clean_ip")
    values = {}
    if plant is not None and (ulo is not None or clean is not None):
        problems.append("[platform]: give either plant (embedded platform) or ulo_ip and clean_ip")
    elif plant is None and (ulo is None or clean is None):
        problems.append("[platform]: a real platform needs both ulo_ip and clean_ip (texts)")
    elif plant is not None:
        from corvane_kit.monitor.plants import known_plant, usage

        # known_plant quotes the name: a long or odd one is refused here, by its start.
        fault = (
            known_plant(plant)
            if isinstance(plant, str) and len(plant) <= MAX_NAME
            else f"unknown plant {_show(plant)}: use {usage()}"
        )
        if fault:
            problems.append(f"[platform]: {fault}")
        values["plant"] = plant
    else:
        for key, value, port in (("ulo_ip", ulo, False), ("clean_ip", clean, True)):
            try:
                values[key] = _address(value, key, port)
            except InvalidValue as e:
                problems += [f"[platform]: {key} {line}" for line in e.lines]
    for key, default in (("connect_timeout", 5.0), ("read_timeout", 60.0)):
        try:
            values[key] = _platform_timeout(raw.get(key, default))
        except InvalidValue as e:
            problems += [f"[platform]: {key} {line}" for line in e.lines]
    return Platform(**values)


# --- The file ----------------------------------------------------------------------------------


def parse_fleet(text: str, base: Path | str = ".", source: str = "<fleet>") -> Fleet:
    """Reads and checks a whole fleet file; raises FleetError listing every fault found. Model
    documents are checked in their structure; `check_models` builds their networks."""
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise FleetError(source, [f"not valid TOML: {e}"]) from None
    except RecursionError:
        # tomllib descends once per level of arrays or inline tables within each other.
        raise FleetError(source, ["not a fleet file: arrays or tables nested too deeply"]) from None
    problems: list[str] = []
    for key in sorted(set(data) - TOP_KEYS):
        problems.append(f"unknown table or key {_show(key)}")
    platform = _platform(data.get("platform"), problems)
    live = live_settings(data, problems)
    defaults = data.get("defaults", {})
    if not isinstance(defaults, dict):
        problems.append("[defaults] must be a table")
        defaults = {}
    for key in sorted(set(defaults) - (SENSOR_KEYS - {"name"})):
        problems.append(f"[defaults]: unknown key {_show(key)}")
    raw_sensors = data.get("sensor", [])
    if not isinstance(raw_sensors, list) or not raw_sensors:
        problems.append("no [[sensor]] entries")
        raw_sensors = []
    sensors, seen = [], set()
    documents: dict[tuple, dict] = {}
    for i, raw in enumerate(raw_sensors):
        sensor = _sensor(raw, defaults, i, Path(base), documents, problems)
        if sensor is None:
            continue
        if sensor.name in seen:
            problems.append(f"sensor {i + 1} ({sensor.name}): the name is used twice")
        seen.add(sensor.name)
        sensors.append(sensor)
    if problems:
        raise FleetError(source, problems)
    return Fleet(platform, tuple(sensors), source, live)


def load_fleet(path) -> Fleet:
    try:
        text = read_text(path, "fleet file")
    except FileRefused as e:
        raise FleetError(str(path), [e.why]) from None
    return parse_fleet(text, Path(path).parent, str(path))


def check_models(fleet: Fleet) -> None:
    """Builds each model document's network with the installed Keras (this imports TensorFlow,
    so it comes after every other check); FleetError lists what fails."""
    from corvane_kit import keras2
    from corvane_kit.deployment import quiet_import
    from corvane_kit.model_document import check_document

    quiet_import(keras2.tensorflow)
    problems, verdicts = [], {}
    for i, sensor in enumerate(fleet.sensors):
        if sensor.model_text not in verdicts:
            verdicts[sensor.model_text] = check_document(sensor.model_text)
        problems += [
            f"sensor {i + 1} ({sensor.name}): model {fault}" for fault in verdicts[sensor.model_text]
        ]
    if problems:
        raise FleetError(fleet.source, problems)
