"""Shared fixtures for the simulated platform tests."""

import pytest

from corvane_kit.platform import make_plant, running_platform
from platform_helpers import PERIOD, SMALL, START


@pytest.fixture
def small_platform():
    plant = make_plant(SMALL, START, PERIOD, dead_bands={"C": 0.1})
    with running_platform(plant) as platform:
        yield platform
