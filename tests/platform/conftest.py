"""Shared fixtures for the simulated platform tests."""

import pathlib
import sys

import pytest

# --import-mode=importlib does not put test folders on the path; the helpers module needs it.
sys.path.insert(0, str(pathlib.Path(__file__).parent))

from corvane_kit.platform import make_plant, running_platform  # noqa: E402
from platform_helpers import PERIOD, SMALL, START  # noqa: E402


@pytest.fixture
def small_platform():
    plant = make_plant(SMALL, START, PERIOD, dead_bands={"C": 0.1})
    with running_platform(plant) as platform:
        yield platform
