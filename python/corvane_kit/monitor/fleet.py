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
"""
from __future__ import annotations

import dataclasses
import hashlib
import json
import re
import tomllib
from dataclasses import dataclass, field
from importlib import resources
from pathlib import Path

from corvane_kit.monitor import health
from corvane_kit.monitor.charts import ChartSettings
from corvane_kit.platform.plant import TimeFormatError, format_time, parse_time

SENSOR_KEYS = {"name", "model", "points", "types", "dead", "limit", "uplow", "condition", "window",
               "step", "baseline", "interval", "monitor"} | health.KEYS
PLATFORM_KEYS = {"plant", "ulo_ip", "clean_ip", "connect_timeout", "read_timeout"}
TOP_KEYS = {"platform", "defaults", "sensor"}
_DURATION_RE = re.compile(r"(\d+(?:\.\d+)?)\s*(s|m|min|h|d)")
_UNIT_S = {"s": 1, "m": 60, "min": 60, "h": 3600, "d": 86400}
_NAME_RE = re.compile(r"[A-Za-z0-9_.\-]+")


class FleetError(ValueError):
    """The fleet file has faults; `problems` holds one line per fault."""

    def __init__(self, source: str, problems: list[str]):
        self.problems = problems
        super().__init__(f"{source}: {len(problems)} problem(s)\n" + "\n".join(f"  - {p}" for p in problems))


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

    @property
    def output(self) -> str:
        return self.points[self.types.index("1")]

    def request(self, start_ms: int, end_ms: int) -> dict:
        """The evaluation request of one window, without its "model" (the workers hold that)."""
        return {
            "point": ",".join(self.points), "type": ",".join(self.types),
            "time": f"{format_time(start_ms)},{format_time(end_ms)}",
            "dead": ",".join(self.dead), "limit": ",".join(self.limit),
            "uplow": ";".join(self.uplow), "condition": self.condition, "interval": self.interval,
        }

    def windows(self, from_ms: int, to_ms: int) -> list[tuple[int, int]]:
        """Windows [start, end) of the grid inside [from, to), the baseline's always included."""
        anchor = self.baseline[0]
        found = set()
        for lo, hi in ((from_ms, to_ms), self.baseline):
            k = -(-(lo - anchor) // self.step_ms)          # first grid start >= lo
            while anchor + k * self.step_ms + self.window_ms <= hi:
                found.add(anchor + k * self.step_ms)
                k += 1
        return [(s, s + self.window_ms) for s in sorted(found)]

    def in_baseline(self, start_ms: int, end_ms: int) -> bool:
        return self.baseline[0] <= start_ms and end_ms <= self.baseline[1]

    def fingerprint(self) -> str:
        """Changes whenever a setting that shapes a window's result changes."""
        data = dataclasses.asdict(self)
        data.pop("chart")       # chart settings only change statuses, which are recomputed
        return hashlib.sha256(json.dumps(data, sort_keys=True).encode()).hexdigest()[:16]


@dataclass(frozen=True)
class Fleet:
    platform: Platform
    sensors: tuple[Sensor, ...]
    source: str = "<fleet>"

    def sensor(self, name: str) -> Sensor:
        return next(s for s in self.sensors if s.name == name)


def parse_duration(value) -> int:
    """Milliseconds of "90m", "4h", "1d", "1h30m" or a number of seconds."""
    if isinstance(value, bool):
        raise ValueError(f"{value!r} is not a duration")
    if isinstance(value, (int, float)):
        if value <= 0:
            raise ValueError(f"duration {value!r} must be positive")
        return int(round(value * 1000))
    if not isinstance(value, str):
        raise ValueError(f"{value!r} is not a duration")
    text = value.replace(" ", "")
    pos, total = 0, 0.0
    for m in _DURATION_RE.finditer(text):
        if m.start() != pos:
            break
        total += float(m.group(1)) * _UNIT_S[m.group(2)]
        pos = m.end()
    if pos != len(text) or not text or total <= 0:
        raise ValueError(f"{value!r} is not a duration such as \"90m\", \"4h\" or \"1d\"")
    return int(round(total * 1000))


def _flags(value, n: int, what: str, problems: list[str], where: str) -> tuple[str, ...]:
    if value is None:
        return ("0",) * (n or 0)
    if not isinstance(value, list):
        problems.append(f"{where}: {what} must be a list with one entry per point")
        return ("0",) * (n or 0)
    out = []
    for v in value:
        if isinstance(v, bool):
            out.append("1" if v else "0")
        elif isinstance(v, int) and v in (0, 1) or isinstance(v, str) and v in ("0", "1"):
            out.append(str(v))
        else:
            problems.append(f"{where}: {what} entry {v!r} is not 0 or 1")
            out.append("0")
    if n is not None and len(out) != n:
        problems.append(f"{where}: {what} has {len(out)} entries for {n} points")
    return tuple(out)


def _read_model(value, base: Path, problems: list[str], where: str) -> str:
    if not isinstance(value, str) or not value:
        problems.append(f"{where}: model must name a model document file")
        return ""
    if value.startswith("package:"):
        path = Path(str(resources.files("corvane_kit").joinpath("data", value[len("package:"):])))
    else:
        path = (base / value) if not Path(value).is_absolute() else Path(value)
    try:
        text = path.read_text(encoding="utf-8")
    except OSError as e:
        problems.append(f"{where}: model {value!r} cannot be read ({e.strerror or e})")
        return ""
    from corvane_kit.model_document import check_document

    faults = check_document(text.encode())
    for fault in faults:
        problems.append(f"{where}: model {value!r}: {fault}")
    return text if not faults else ""


def _time(value, what: str, problems: list[str], where: str) -> int | None:
    try:
        return parse_time(value)
    except (TimeFormatError, TypeError):
        problems.append(f"{where}: {what} {value!r} is not a time \"YYYY-MM-DD HH:MM:SS\"")
        return None


def _sensor(raw: dict, defaults: dict, index: int, base: Path, problems: list[str]) -> Sensor | None:
    name = raw.get("name")
    where = f"sensor {index + 1}" + (f" ({name})" if isinstance(name, str) else "")
    before = len(problems)
    for key in sorted(set(raw) - SENSOR_KEYS):
        problems.append(f"{where}: unknown key {key!r}")
    entry = {**defaults, **raw}
    if "monitor" in defaults and "monitor" in raw:
        entry["monitor"] = {**defaults["monitor"], **raw["monitor"]}
    if not isinstance(name, str) or not _NAME_RE.fullmatch(name):
        problems.append(f"{where}: name must be letters, digits, '_', '.' or '-'")
    points = entry.get("points")
    if (not isinstance(points, list) or not points
            or not all(isinstance(p, str) and p and "," not in p for p in points)):
        problems.append(f"{where}: points must be a non-empty list of tags without ','")
        points = None
    # Without usable points the per-point lists cannot be checked against them.
    n = len(points) if points is not None else None
    points = points or []
    types = entry.get("types")
    if not isinstance(types, list) or not all(isinstance(t, (int, str)) and not isinstance(t, bool)
                                              for t in types):
        problems.append(f"{where}: types must be a list of type codes (0 input, 1 output)")
        types = []
    types = tuple(str(t) for t in types)
    if n is not None and len(types) != n:
        problems.append(f"{where}: types has {len(types)} entries for {n} points")
    if types.count("1") != 1:
        problems.append(f"{where}: exactly one point must have type 1 (the measured output), "
                        f"found {types.count('1')}")
    if "0" not in types:
        problems.append(f"{where}: no point has type 0 (a model input)")
    dead = _flags(entry.get("dead"), n, "dead", problems, where)
    limit = _flags(entry.get("limit"), n, "limit", problems, where)
    uplow = entry.get("uplow", [""] * (n or 0))
    if not isinstance(uplow, list) or not all(isinstance(u, str) and ";" not in u for u in uplow):
        problems.append(f"{where}: uplow must be a list of \"lo,hi\" texts")
        uplow = [""] * (n or 0)
    if n is not None and len(uplow) != n:
        problems.append(f"{where}: uplow has {len(uplow)} entries for {n} points")
    for i, (flag, pair) in enumerate(zip(limit, uplow)):
        if flag == "1" and not re.fullmatch(r"-?\d+,-?\d+", pair):
            problems.append(f"{where}: point {points[i]!r} has limit 1 but uplow {pair!r} is not "
                            "two whole numbers \"lo,hi\"")
    condition = entry.get("condition")
    if not isinstance(condition, str):
        problems.append(f"{where}: condition must be a text (the cleaning condition)")
        condition = ""
    windows = {}
    for key in ("window", "step"):
        try:
            windows[key] = parse_duration(entry.get(key))
        except ValueError as e:
            problems.append(f"{where}: {key}: {e}" if key in entry else f"{where}: {key} is missing")
    baseline = entry.get("baseline")
    span = None
    if not (isinstance(baseline, list) and len(baseline) == 2):
        problems.append(f"{where}: baseline must be [from, to], two times \"YYYY-MM-DD HH:MM:SS\"")
    else:
        lo, hi = (_time(b, "baseline time", problems, where) for b in baseline)
        if lo is not None and hi is not None:
            if hi <= lo:
                problems.append(f"{where}: baseline ends before it starts")
            else:
                span = (lo, hi)
    interval = entry.get("interval", 300000)
    if isinstance(interval, bool) or not isinstance(interval, int) or interval <= 0:
        problems.append(f"{where}: interval must be a positive whole number of milliseconds")
    try:
        chart = ChartSettings.from_mapping(entry.get("monitor", {}))
    except ValueError as e:
        problems.append(f"{where}: monitor: {e}")
        chart = ChartSettings()
    if span and len(windows) == 2:
        count = (span[1] - span[0] - windows["window"]) // windows["step"] + 1
        if count < chart.min_baseline:
            problems.append(f"{where}: baseline holds {max(count, 0)} window(s), the limits need "
                            f"at least {chart.min_baseline}")
    model_text = _read_model(entry.get("model"), base, problems, where)
    inputs = health.parse_settings(entry, problems, where)
    if len(problems) > before:
        return None
    return Sensor(name, model_text, tuple(points), types, dead, limit, tuple(uplow), condition,
                  windows["window"], windows["step"], span, interval, chart, inputs)


def _platform(raw, problems: list[str]) -> Platform:
    if not isinstance(raw, dict):
        problems.append("[platform] is missing: give plant = ... or ulo_ip and clean_ip")
        return Platform()
    for key in sorted(set(raw) - PLATFORM_KEYS):
        problems.append(f"[platform]: unknown key {key!r}")
    plant, ulo, clean = raw.get("plant"), raw.get("ulo_ip"), raw.get("clean_ip")
    if plant is not None and (ulo is not None or clean is not None):
        problems.append("[platform]: give either plant (embedded platform) or ulo_ip and clean_ip")
    elif plant is None and (not isinstance(ulo, str) or not isinstance(clean, str)):
        problems.append("[platform]: a real platform needs both ulo_ip and clean_ip (texts)")
    elif plant is not None:
        from corvane_kit.monitor.plants import known_plant

        fault = known_plant(plant)
        if fault:
            problems.append(f"[platform]: {fault}")
    limits = {}
    for key, default in (("connect_timeout", 5.0), ("read_timeout", 60.0)):
        v = raw.get(key, default)
        if isinstance(v, bool) or not isinstance(v, (int, float)) or v <= 0:
            problems.append(f"[platform]: {key} must be a positive number of seconds")
            v = default
        limits[key] = float(v)
    return Platform(plant, ulo, clean, **limits)


def parse_fleet(text: str, base: Path | str = ".", source: str = "<fleet>") -> Fleet:
    """Reads and checks a whole fleet file; raises FleetError listing every fault found."""
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise FleetError(source, [f"not valid TOML: {e}"]) from None
    problems: list[str] = []
    for key in sorted(set(data) - TOP_KEYS):
        problems.append(f"unknown table or key {key!r}")
    platform = _platform(data.get("platform"), problems)
    defaults = data.get("defaults", {})
    if not isinstance(defaults, dict):
        problems.append("[defaults] must be a table")
        defaults = {}
    for key in sorted(set(defaults) - (SENSOR_KEYS - {"name"})):
        problems.append(f"[defaults]: unknown key {key!r}")
    raw_sensors = data.get("sensor", [])
    if not isinstance(raw_sensors, list) or not raw_sensors:
        problems.append("no [[sensor]] entries")
        raw_sensors = []
    sensors, seen = [], set()
    for i, raw in enumerate(raw_sensors):
        sensor = _sensor(raw, defaults, i, Path(base), problems)
        if sensor is None:
            continue
        if sensor.name in seen:
            problems.append(f"sensor {i + 1} ({sensor.name}): the name is used twice")
        seen.add(sensor.name)
        sensors.append(sensor)
    if problems:
        raise FleetError(source, problems)
    return Fleet(platform, tuple(sensors), source)


def load_fleet(path) -> Fleet:
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except OSError as e:
        raise FleetError(str(path), [f"cannot be read ({e.strerror or e})"]) from None
    return parse_fleet(text, path.parent, str(path))
