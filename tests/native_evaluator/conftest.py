"""Fixtures of the native evaluator's tests."""

import json

import pytest


@pytest.fixture(scope="session")
def shipped_documents():
    """Every model document the package ships: the TEP soft sensors and the debutanizer."""
    from corvane_kit import data_path

    sensors = json.loads(data_path("tep/sensors.json").read_text())["sensors"]
    names = [f"tep/{s['document']}" for s in sensors] + ["debutanizer_model.json"]
    return {name: data_path(name).read_text() for name in names}
