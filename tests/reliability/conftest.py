"""Fixtures of the reliability checks: helper modules on the path, the slow-test switch, the fuzz
profiles, and a simulated platform that the deployment points at."""
import os
import pathlib
import sys

import pytest
from hypothesis import HealthCheck, settings

HERE = pathlib.Path(__file__).parent
# --import-mode=importlib puts no test folder on the path; the helpers of the other suites are
# reused from there rather than copied.
for folder in (HERE, HERE.parent / "acquisition", HERE.parent / "evaluation"):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

from acquisition_support import platform, services  # noqa: E402,F401  (shared fixtures)

# Fuzz sizes: modest in the suite; CORVANE_FUZZ_EXAMPLES=N (or bench/fuzz_long.py) runs longer.
settings.register_profile(
    "reliability", max_examples=int(os.environ.get("CORVANE_FUZZ_EXAMPLES", "400")),
    deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
    database=None, derandomize=os.environ.get("CORVANE_FUZZ_RANDOM") != "1")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("CORVANE_SLOW") == "1":
        return
    skip = pytest.mark.skip(reason="slow reliability check; run with CORVANE_SLOW=1")
    for item in items:
        if "slow" in item.keywords and HERE in pathlib.Path(str(item.fspath)).parents:
            item.add_marker(skip)
