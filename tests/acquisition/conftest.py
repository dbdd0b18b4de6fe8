"""Fixtures of the acquisition tests: the simulated platform with the deployment pointed at it,
a recording evaluation run, and small model documents."""
import pathlib
import sys

import pytest

# --import-mode=importlib does not put test folders on the path; the support module needs it.
sys.path.insert(0, str(pathlib.Path(__file__).parent))

from acquisition_support import PERIOD_MS, PLANT, START, RecordingMain, model_document  # noqa: E402
from corvane_kit.platform import make_plant, running_platform  # noqa: E402


@pytest.fixture(scope="module")
def platform():
    with running_platform(make_plant(PLANT, START, PERIOD_MS)) as running:
        yield running


@pytest.fixture
def services(platform, deployment):
    """The running platform, fault-free, nothing recorded, as the deployment's services."""
    platform.clear_faults()
    platform.clear_requests()
    deployment._ULO_IP = platform.ulo_ip
    deployment._CLEAN_IP = platform.clean_ip
    yield platform
    platform.clear_faults()


@pytest.fixture
def recording_main(corvane):
    corvane.main = RecordingMain()
    return corvane.main


@pytest.fixture(scope="session")
def two_in_one_out():
    """Model document for inputs X1, X2 and output Y of the plant."""
    return model_document(2, 1, [0, 0], [40, 60], [0], [10])


@pytest.fixture(scope="session")
def any_model():
    """A decodable model document for tests whose evaluation run is a stand-in."""
    return '{"weight": [[1.0]], "filename": {"class_name": "Sequential"}, "mms1": {}, "mms2": {}}'
