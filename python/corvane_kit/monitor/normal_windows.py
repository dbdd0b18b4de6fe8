"""Residual limits from enough normal data: the windows of the sensor's normal data (the shipped
TEP records and platform periods its `normal` key names) evaluated through the sensor exactly as
a watched window is (the same worker task, the same figures), pooled with the baseline's windows.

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
    def from_dict(cls, d: dict) -> "NormalFigures":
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


class _Null:
    def write(self, text):
        pass

    def flush(self):
        pass


class _Collect:
    """A store stand-in for the engine's task loop: keeps the rows instead of writing them."""

    def __init__(self):
        self.rows = []

    def append(self, row):
        self.rows.append(row)

    def append_rows(self, rows):
        self.rows.extend(rows)


def evaluate(
    sensors,
    client,
    addresses,
    folder,
    platform: str = "",
    *,
    stream=None,
    stop=None,
    window_limit: float | None = None,
    routes=None,
    batch_size: int | None = None,
) -> dict:
    """Normal figures of every sensor that names normal data, by sensor name: from the cache in
    `folder` where they are there, else evaluated on the cluster and cached: a shipped record on
    a platform that each worker serves itself from its installed package (so workers on other
    hosts need nothing of the monitor's), a period on the watched platform at `addresses`.
    `routes` (engine.native_routes) names the sensors that go through clean_main. Progress (counts,
    rate, time left) goes to `stream`."""
    from corvane_kit.monitor import engine
    from corvane_kit.monitor.worker import RECORD_PREFIX

    cache = read_cache(folder) if folder is not None else {}
    wanted = {}  # key -> (sensor, source): one evaluation per key
    for s in sensors:
        for src in s.inputs.normal:
            wanted.setdefault(figures_key(s, src, platform), (s, src))
    missing = {k: v for k, v in wanted.items() if k not in cache}
    if missing:
        by_source: dict = {}
        for key, (s, src) in missing.items():
            by_source.setdefault(source_name(src), []).append((key, s, src))
        todo_count = sum(len(source_windows(s, src)) for s, src in missing.values())
        if stream is not None:
            print(
                f"normal data: {todo_count} windows of {len(missing)} sensor x source pair(s) to "
                "evaluate for the residual limits (kept for later runs)",
                file=stream,
                flush=True,
            )
        progress = engine.Progress(
            todo_count, 0, stream if stream is not None else _Null(), label="normal windows"
        )
        try:
            for group in by_source.values():
                src = group[0][2]
                where = (RECORD_PREFIX + src, "", *addresses[2:]) if isinstance(src, str) else addresses
                for key, s, _ in group:
                    todo = [(s, a, b) for a, b in source_windows(s, src)]
                    store = _Collect()
                    engine._run_tasks(
                        client,
                        todo,
                        where,
                        store,
                        progress,
                        stop=stop,
                        routes=routes,
                        batch_size=batch_size,
                        **({"window_limit": window_limit} if window_limit else {}),
                    )
                    if stop is not None and stop():
                        return {}
                    # Windows finish in any order; the charts read them in time order.
                    ok = sorted((r for r in store.rows if r["status"] == "ok"), key=lambda r: r["start"])
                    cache[key] = NormalFigures(
                        (source_name(src),),
                        tuple(float(r["bias"]) for r in ok),
                        tuple(float(r["rmse"]) for r in ok),
                        sum(r["status"] == "no-data" for r in store.rows),
                    )
                    # Kept at once: a first start that is stopped or killed part way (twelve
                    # records take minutes) does not evaluate the finished sources again.
                    if folder is not None:
                        write_cache(folder, cache)
        finally:
            progress.close()
    out = {}
    for s in sensors:
        if s.inputs.normal:
            out[s.name] = pool(cache[figures_key(s, src, platform)] for src in s.inputs.normal)
    return out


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
