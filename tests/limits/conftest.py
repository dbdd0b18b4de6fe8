"""Fixtures of the request-limit checks: the packaged plant record served by the simulated
platform, the sample network's evaluation request, and the module's answers with plain Requests."""

import pytest

from corvane_kit import data_path, demo
from corvane_kit.platform import PlantData, running_platform

# One short piece inside the sample model's test split keeps each evaluation quick.
PIECE = "2026-01-11 12:00:00,2026-01-11 16:00:00"


@pytest.fixture(scope="session")
def evaluation():
    """clean_main's request over the record's eight points, and the fallback's own arguments."""
    info = demo.evaluation_request(data_path("debutanizer_model.json").read_text())
    info["time"] = PIECE
    history_args = (info["point"], info["time"], info["interval"], info["type"])
    return info, history_args


@pytest.fixture(scope="module")
def platform():
    plant = PlantData.from_table(
        data_path("debutanizer.txt"), start=demo.START, period_ms=demo.PERIOD_MS, names=demo.TAGS
    )
    with running_platform(plant) as running:
        yield running


@pytest.fixture
def services(platform, deployment):
    """The fault-free platform as the deployment's services, nothing recorded yet."""
    platform.clear_faults()
    platform.clear_requests()
    deployment._ULO_IP, deployment._CLEAN_IP = platform.ulo_ip, platform.clean_ip
    yield platform
    platform.clear_faults()


def without_timings(result):
    return {k: v for k, v in result.items() if k not in ("time1", "time2")}


@pytest.fixture(scope="session")
def comparable():
    """A result without its timings, the one part that differs from run to run."""
    return without_timings


@pytest.fixture(scope="module")
def baselines(platform, evaluation):
    """The module's answers through the library itself: both routes and the history fetch."""
    import Corvane

    import config

    info, history_args = evaluation
    saved = config._ULO_IP, config._CLEAN_IP
    config._ULO_IP, config._CLEAN_IP = platform.ulo_ip, platform.clean_ip
    try:
        platform.clear_faults()
        cleaned = Corvane.clean_main(dict(info))
        platform.set_fault("cleaning", "down")
        fallback = Corvane.clean_main(dict(info))
        platform.clear_faults()
        x_data, everything = Corvane.get_history_value(*history_args)
    finally:
        platform.clear_faults()
        config._ULO_IP, config._CLEAN_IP = saved
    assert cleaned["CleanOrNot"] is True and fallback["CleanOrNot"] is False
    return {
        "cleaned": without_timings(cleaned),
        "fallback": without_timings(fallback),
        "history": (x_data.tolist(), everything.tolist()),
    }
