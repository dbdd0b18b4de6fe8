"""The plants an embedded simulated platform can serve to the monitor: the packaged debutanizer
record, or a shipped TEP record ("tep:NAME")."""

from __future__ import annotations

import importlib


def _tep():
    try:
        return importlib.import_module("corvane_kit.tep")
    except ImportError:
        return None


def known_plant(name) -> str | None:
    """None when `name` names a plant this installation can serve, else what is wrong."""
    if name == "debutanizer":
        return None
    if isinstance(name, str) and name.startswith("tep:"):
        tep = _tep()
        if tep is None:
            return "plant 'tep:...' needs the TEP records (corvane_kit.tep), not installed here"
        record = name[len("tep:") :]
        if record not in tep.SHIPPED_RECORDS:
            return f"no shipped TEP record {record!r} (known: {', '.join(sorted(tep.SHIPPED_RECORDS))})"
        return None
    return f'unknown plant {name!r}: use "debutanizer" or "tep:RECORD"'


def load_plant(name: str):
    """The PlantData of a plant that `known_plant` accepts."""
    if name == "debutanizer":
        from corvane_kit import data_path
        from corvane_kit.demo import PERIOD_MS, START, TAGS
        from corvane_kit.platform import PlantData

        return PlantData.from_table(
            data_path("debutanizer.txt"), start=START, period_ms=PERIOD_MS, names=TAGS
        )
    return _tep().shipped_record(name[len("tep:") :])
