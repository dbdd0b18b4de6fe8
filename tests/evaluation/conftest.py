"""Fixtures of the evaluation tests."""
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from networks import Network, record  # noqa: E402


@pytest.fixture(scope="session")
def net32():
    return Network(3, 6, 2, seed=11)


@pytest.fixture(scope="session")
def net_single():
    return Network(4, 5, 1, seed=5)


@pytest.fixture
def block():
    """250 samples (not a multiple of the batch size) for the 3-input, 2-output network."""
    rng = np.random.default_rng(3)
    x = rng.uniform(10, 50, size=(250, 3))
    y = rng.uniform(-2, 6, size=(250, 2))
    mms1 = record([-0.25, 0.1, -1.0], [0.025, 0.02, 0.04], seed=1)
    mms2 = record([0.25, -0.1], [0.125, 0.2], seed=2)
    return mms1, mms2, x, y


@pytest.fixture(scope="session")
def shared_data():
    path = pathlib.Path(__file__).resolve().parents[3] / "shared" / "data"
    if not (path / "debutanizer.txt").exists():
        pytest.fail(f"the shared plant record is missing at {path}")
    return path
