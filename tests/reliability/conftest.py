"""Fixtures of the reliability checks: the fuzz profiles, and a simulated platform that the
deployment points at."""

import os

from hypothesis import HealthCheck, settings

from acquisition_support import platform, services  # noqa: F401  (shared fixtures)

# Fuzz sizes: modest in the suite; CORVANE_FUZZ_EXAMPLES=N (or bench/fuzz_long.py) runs longer.
settings.register_profile(
    "reliability",
    max_examples=int(os.environ.get("CORVANE_FUZZ_EXAMPLES", "400")),
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
    database=None,
    derandomize=os.environ.get("CORVANE_FUZZ_RANDOM") != "1",
)
