"""Shared test set-up: the deployment's sibling modules on the path, the imported module, and the
deployment settings that tests point at their own platform."""
import pathlib
import sys

import pytest

DEPLOY = pathlib.Path(__file__).parent / "deploy"
SHARED_DATA = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data"
if str(DEPLOY) not in sys.path:
    sys.path.insert(0, str(DEPLOY))

import Corvane  # noqa: E402  (needs the deployment modules on the path)
import config  # noqa: E402


@pytest.fixture
def corvane():
    """The module, with every name a test rebinds put back afterwards."""
    saved = dict(vars(Corvane))
    yield Corvane
    # Restore in place and in order: the namespace's order is part of what start-up builds.
    namespace = vars(Corvane)
    namespace.clear()
    namespace.update(saved)


@pytest.fixture
def deployment(monkeypatch):
    """The deployment's config module; settings changed by a test are restored afterwards."""
    for name in ("_ULO_IP", "_CLEAN_IP"):
        monkeypatch.setattr(config, name, getattr(config, name))
    return config
