"""The plants an embedded simulated platform can serve to the monitor, by the name a fleet file
gives (`plant = "KIND"` or `"KIND:RECORD"`): the packaged debutanizer record, or a shipped TEP
record ("tep:NAME").

A kind of plant is a module with `records()` (the record names it serves, or None for a plant
of one record) and `load(record)` (its PlantData), registered in PLANTS by its module's name.
Its module is imported only when a fleet names it, so a kind whose extra is not installed is
refused with one line rather than breaking the others."""

from __future__ import annotations

import importlib
from types import ModuleType
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from corvane_kit.platform.plant import PlantData

PLANTS = {
    "debutanizer": "corvane_kit.monitor.plant_debutanizer",
    "tep": "corvane_kit.tep.embedded",
}


def _split(name: str) -> tuple[str, str | None]:
    kind, colon, record = name.partition(":")
    return kind, (record if colon else None)


def _module(kind: str) -> ModuleType | str:
    try:
        return importlib.import_module(PLANTS[kind])
    except ImportError as e:
        return f"plant '{kind}:...' cannot be served here ({e})"


def usage() -> str:
    """How a fleet names each kind of plant, for a refusal's line."""
    shown = []
    for kind in PLANTS:
        mod = _module(kind)
        many = isinstance(mod, str) or mod.records() is not None
        shown.append(f'"{kind}:RECORD"' if many else f'"{kind}"')
    return " or ".join(shown)


def known_plant(name: object) -> str | None:
    """None when `name` names a plant this installation can serve, else what is wrong."""
    if not isinstance(name, str) or _split(name)[0] not in PLANTS:
        return f"unknown plant {name!r}: use {usage()}"
    kind, record = _split(name)
    mod = _module(kind)
    if isinstance(mod, str):
        return mod
    records = mod.records()
    if records is None:
        return None if record is None else f'plant {kind!r} has no records to choose: use "{kind}"'
    if record is None:
        return f'plant {kind!r} needs a record: use "{kind}:RECORD" (known: {", ".join(sorted(records))})'
    if record not in records:
        return f"no shipped {kind.upper()} record {record!r} (known: {', '.join(sorted(records))})"
    return None


def load_plant(name: str) -> PlantData:
    """The PlantData of a plant that `known_plant` accepts."""
    kind, record = _split(name)
    mod = _module(kind)
    if isinstance(mod, str):
        raise ValueError(mod)
    plant: PlantData = mod.load(record)
    return plant
