"""Shared test set-up: the imported module, the deployment settings that tests point at their own
platform, the packaged plant record, and the switch for slow checks.

The deployment's sibling modules (tests/deploy) and the shared helpers (tests/support) are on the
path through pytest's `pythonpath` setting."""

import importlib
import os
import signal
from importlib import resources
from pathlib import Path

import pytest

from corvane_kit.deployment import quiet_import
from session_temp import SessionTemp

# A suite started in the background of a shell script (`make test &`) inherits SIGINT ignored, and
# so would every program it starts; the tests that send Ctrl-C to them need it acted on.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# Before anything writes a temporary file: this run's own temp folder, inherited by the xdist
# workers and every subprocess, checked for leftovers and removed when the run ends.
SESSION_TEMP = SessionTemp.enter()

# Before TensorFlow, which it chooses the Keras 2 API for. TensorFlow's native start-up lines are
# parked: written during collection, pytest would replay them after its summary.
Corvane = quiet_import(importlib.import_module, "Corvane")
import config


def pytest_addoption(parser):
    parser.addoption(
        "--run-slow",
        action="store_true",
        default=os.environ.get("CORVANE_SLOW") == "1",
        help="also run the slow checks (default: on when CORVANE_SLOW=1)",
    )


def pytest_collection_modifyitems(config, items):
    if config.getoption("--run-slow"):
        return
    skip = pytest.mark.skip(reason="slow check; run with --run-slow or CORVANE_SLOW=1")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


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


@pytest.fixture(scope="session")
def debutanizer_table() -> Path:
    """The real plant record as the installed package ships it."""
    return Path(str(resources.files("corvane_kit").joinpath("data", "debutanizer.txt")))


@pytest.hookimpl(trylast=True)  # after the session fixtures are torn down
def pytest_sessionfinish(session):
    leftovers = SESSION_TEMP.leave()
    if leftovers:
        # Loud, but not a failure of the run: a leftover is named here so that it is fixed where
        # it is made, and removed with the folder either way.
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        reporter.ensure_newline()
        reporter.write_line(
            "WARNING: left in the temp folder by this run (a test or command that "
            f"does not clean up): {', '.join(leftovers)}",
            red=True,
            bold=True,
        )
