"""The shipped TEP records as embedded plants (`plant = "tep:RECORD"`)."""

from __future__ import annotations

from corvane_kit.platform.plant import PlantData
from corvane_kit.tep.records import SHIPPED_RECORDS, shipped_record


def records() -> tuple[str, ...]:
    return tuple(SHIPPED_RECORDS)


def load(record: str | None) -> PlantData:
    return shipped_record(str(record))
