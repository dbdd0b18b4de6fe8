"""Helpers for tests that need a running simulated platform: a context manager and a pytest fixture factory."""

from __future__ import annotations

import contextlib
from collections.abc import Callable, Iterator, Mapping, Sequence

from corvane_kit.vocabulary import DEFAULT_PERIOD_MS

from .plant import PlantData
from .server import SimulatedPlatform

#: A small default plant: two points, six five-minute samples from 2026-01-05 00:00:00.
SMALL_PLANT_COLUMNS = {"A": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "B": [0.5, 0.4, 0.3, 0.2, 0.1, 0.0]}
SMALL_PLANT_START = "2026-01-05 00:00:00"


def make_plant(
    columns: Mapping[str, Sequence[float | None]] | None = None,
    start: str = SMALL_PLANT_START,
    period_ms: int = DEFAULT_PERIOD_MS,
    dead_bands: Mapping[str, float] | None = None,
) -> PlantData:
    """PlantData from columns (None = missing); the small default plant when none are given."""
    return PlantData.from_arrays(columns or SMALL_PLANT_COLUMNS, start, period_ms, dead_bands)


@contextlib.contextmanager
def running_platform(
    data: PlantData | Mapping[str, Sequence[float | None]] | None = None, host: str | None = None, **kwargs
) -> Iterator[SimulatedPlatform]:
    """A started SimulatedPlatform that is stopped on exit, whatever happens in the block."""
    plant = data if isinstance(data, PlantData) else make_plant(data)
    platform = SimulatedPlatform(plant, host, **kwargs)
    platform.start()
    try:
        yield platform
    finally:
        platform.stop()


def platform_fixture(
    data: PlantData | Callable[[], PlantData] | None = None,
    *,
    scope: str = "function",
    name: str | None = None,
):
    """Build a pytest fixture yielding a running platform, e.g. in a conftest.py:

    simulated_platform = platform_fixture(lambda: make_plant({"T1": [1, 2, 3]}))
    """
    import pytest  # only needed by callers that make fixtures

    @pytest.fixture(scope=scope, name=name)
    def _fixture():
        plant = data() if callable(data) else data
        with running_platform(plant) as platform:
            yield platform

    return _fixture
