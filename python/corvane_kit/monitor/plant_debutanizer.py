"""The packaged debutanizer record as an embedded plant (`plant = "debutanizer"`)."""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from corvane_kit.platform.plant import PlantData


def records() -> None:
    """A plant of one record: the fleet names it without a record."""
    return None


def load(record: str | None = None) -> PlantData:
    from corvane_kit import data_path
    from corvane_kit.demo import PERIOD_MS, START, TAGS
    from corvane_kit.platform import PlantData

    return PlantData.from_table(data_path("debutanizer.txt"), start=START, period_ms=PERIOD_MS, names=TAGS)
