"""Residual limits from enough normal data: the windows of the sensor's normal data (the shipped
TEP records and platform periods its `normal` key names) evaluated through the sensor exactly as
a watched window is (the same worker task, the same figures: `engine.evaluate_normal` runs them),
pooled with the baseline's windows.

One run's 36 baseline hours do not hold the plant's slow wander: a sensor's error drifts for hours
in normal operation, so limits from the baseline alone alarm on normal runs. The normal windows'
figures depend only on the sensor's request settings, its model document and the normal data, so
they are kept in DIR/normal-windows.json and a rerun or a follow run into the same folder does not
evaluate them again. Sensors that share those settings share the figures.
"""

from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass
from pathlib import Path

from corvane_kit.files import writing
from corvane_kit.vocabulary import format_time

CACHE_FILE = "normal-windows.json"
CACHE_LIMIT = 64 << 20
# Bumped when what a cached entry holds changes (2: windows in time order, with their series), so
# that an older cache is evaluated again rather than misread.
FIGURES_VERSION = 2
HOUR_MS = 3_600_000


@dataclass(frozen=True)
class NormalFigures:
    """The bias and RMSE of every normal window with figures, and what they came from. The
    windows are in time order within each source; `series` holds how many each source gave, so
    that a chart can be run over every source's window series on its own."""

    sources: tuple[str, ...]
    bias: tuple[float, ...]
    rmse: tuple[float, ...]
    no_data: int = 0  # normal windows without usable data (left out)
    series: tuple[int, ...] = ()

    def __post_init__(self):
        if not self.series:
            object.__setattr__(self, "series", (len(self.bias),) if self.bias else ())
        if sum(self.series) != len(self.bias):
            raise ValueError("series lengths do not add up to the windows")

    def series_of(self, values) -> list:
        """`values` (aligned with `bias`) cut into the sources' series."""
        out, at = [], 0
        for n in self.series:
            out.append(values[at : at + n])
            at += n
        return out

    def to_dict(self) -> dict:
        return {
            "sources": list(self.sources),
            "bias": list(self.bias),
            "rmse": list(self.rmse),
            "no_data": self.no_data,
            "series": list(self.series),
        }

    @classmethod
    def from_dict(cls, d: dict) -> NormalFigures:
        return cls(
            tuple(str(s) for s in d["sources"]),
            tuple(float(v) for v in d["bias"]),
            tuple(float(v) for v in d["rmse"]),
            int(d.get("no_data", 0)),
            tuple(int(n) for n in d["series"]),
        )


def source_name(source) -> str:
    return source if isinstance(source, str) else f"{format_time(source[0])} to {format_time(source[1])}"


def source_windows(sensor, source) -> list[tuple[int, int]]:
    """The windows a normal source gives the sensor: a shipped record from its settling hour to
    its end, a platform period on the sensor's own grid (baseline windows aside, they are
    counted already); the sensor's window length and step."""
    if isinstance(source, str):
        from corvane_kit.monitor.plants import load_plant
        from corvane_kit.tep import SETTLING_HOURS

        plant = load_plant(source)
        lo = min(p.start_ms for p in plant) + int(SETTLING_HOURS * HOUR_MS)
        hi = min(p.end_ms for p in plant)
        return [(a, a + sensor.window_ms) for a in range(lo, hi - sensor.window_ms + 1, sensor.step_ms)]
    return [
        (a, b)
        for a, b in sensor.windows(*source)
        if source[0] <= a and b <= source[1] and not sensor.in_baseline(a, b)
    ]


def figures_key(sensor, source, platform: str) -> str:
    """What a normal source's figures depend on: the request settings, the model document, the
    window grid and the data (a platform period also on which platform it was read)."""
    data = {
        "figures": FIGURES_VERSION,
        "model": hashlib.sha256(sensor.model_text.encode()).hexdigest(),
        "request": {k: v for k, v in sensor.request(0, 0).items() if k != "time"},
        "window": sensor.window_ms,
        "step": sensor.step_ms,
        "source": source_name(source),
        "platform": "" if isinstance(source, str) else platform,
    }
    return hashlib.sha256(json.dumps(data, sort_keys=True).encode()).hexdigest()[:24]


def read_cache(folder) -> dict:
    """The cached figures by key; an unreadable or damaged cache is only a cache: {} (redone)."""
    from corvane_kit.files import FileRefused, read_text

    path = Path(folder) / CACHE_FILE
    try:
        raw = json.loads(read_text(path, "normal windows cache", limit=CACHE_LIMIT))
        return {k: NormalFigures.from_dict(v) for k, v in raw.items()}
    except (FileRefused, OSError, ValueError, TypeError, KeyError, AttributeError):
        return {}


def write_cache(folder, cache: dict) -> None:
    path = Path(folder) / CACHE_FILE
    tmp = path.with_name(path.name + ".part")
    with writing(path, "normal windows cache", tmp):
        tmp.write_text(json.dumps({k: v.to_dict() for k, v in cache.items()}))
        os.replace(tmp, path)


def pool(parts) -> NormalFigures:
    parts = list(parts)
    return NormalFigures(
        tuple(s for p in parts for s in p.sources),
        tuple(v for p in parts for v in p.bias),
        tuple(v for p in parts for v in p.rmse),
        sum(p.no_data for p in parts),
        tuple(n for p in parts for n in p.series),
    )


def platform_key(fleet) -> str:
    """Which platform a fleet watches, as the cache keys of its platform periods name it."""
    p = fleet.platform
    return f"{p.plant}|{p.ulo_ip}|{p.clean_ip}"


def of_folder(fleet, folder) -> dict:
    """The normal figures a run of `fleet` into `folder` pooled (for views made from the folder
    afterwards, so that they show the run's limits)."""
    return cached(fleet.sensors, folder, platform_key(fleet))


def cached(sensors, folder, platform: str = "") -> dict:
    """The normal figures already in the cache, by sensor name (sensors with all their sources
    there only)."""
    cache = read_cache(folder)
    out = {}
    for s in sensors:
        keys = [figures_key(s, src, platform) for src in s.inputs.normal]
        if keys and all(k in cache for k in keys):
            out[s.name] = pool(cache[k] for k in keys)
    return out
