"""Fixtures of the acquisition tests: the simulated platform with the deployment pointed at it,
a recording evaluation run, and small model documents."""

import pytest

from acquisition_support import RecordingMain, model_document, platform, services  # noqa: F401 (fixtures of these tests)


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
