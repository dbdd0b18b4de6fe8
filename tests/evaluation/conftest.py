"""Fixtures of the evaluation tests."""

import pytest

from networks import Network, StandardBlock


@pytest.fixture(scope="session")
def net32():
    return StandardBlock(0).net


@pytest.fixture(scope="session")
def net_single():
    return Network(4, 5, 1, seed=5)


@pytest.fixture
def block():
    """250 samples (not a multiple of the batch size) for the 3-input, 2-output network."""
    b = StandardBlock(250)
    return b.mms1, b.mms2, b.x, b.y
