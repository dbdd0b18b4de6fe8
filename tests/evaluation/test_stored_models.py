"""Model documents as they are stored in the field: a hand-written Keras 2 definition of the TF 1.x
era, and the sample network trained on the real debutanizer record."""

import json
from importlib import resources

import Corvane

import numpy as np
import pytest

from networks import record

# Written out the way tf.keras 1.x (Keras 2.2.4-tf) saved a Sequential model.
LEGACY_DEFINITION = """
{"class_name": "Sequential", "config": {"name": "sequential_1", "layers": [
  {"class_name": "Dense", "config": {"name": "dense_1", "trainable": true,
    "batch_input_shape": [null, 2], "dtype": "float32", "units": 3, "activation": "relu",
    "use_bias": true,
    "kernel_initializer": {"class_name": "VarianceScaling", "config": {"scale": 1.0,
      "mode": "fan_avg", "distribution": "uniform", "seed": null, "dtype": "float32"}},
    "bias_initializer": {"class_name": "Zeros", "config": {"dtype": "float32"}},
    "kernel_regularizer": null, "bias_regularizer": null, "activity_regularizer": null,
    "kernel_constraint": null, "bias_constraint": null}},
  {"class_name": "Dense", "config": {"name": "dense_2", "trainable": true, "dtype": "float32",
    "units": 1, "activation": "linear", "use_bias": true,
    "kernel_initializer": {"class_name": "VarianceScaling", "config": {"scale": 1.0,
      "mode": "fan_avg", "distribution": "uniform", "seed": null, "dtype": "float32"}},
    "bias_initializer": {"class_name": "Zeros", "config": {"dtype": "float32"}},
    "kernel_regularizer": null, "bias_regularizer": null, "activity_regularizer": null,
    "kernel_constraint": null, "bias_constraint": null}}]},
 "keras_version": "2.2.4-tf", "backend": "tensorflow"}
"""
LEGACY_WEIGHTS = [[[1.0, -1.0, 0.5], [0.5, 2.0, -1.0]], [0.0, 0.1, 0.2], [[1.0], [-2.0], [3.0]], [0.25]]


def legacy_forward(x):
    w1, b1, w2, b2 = (np.array(w) for w in LEGACY_WEIGHTS)
    return np.maximum(x @ w1 + b1, 0) @ w2 + b2


def test_legacy_definition_builds_and_predicts():
    x = np.array([[0.1, 0.2], [1.0, -1.0], [0.3, 0.9], [2.0, 0.0]])
    y = np.zeros((4, 1))
    ident2, ident1 = record([0.0], [1.0]), record([0.0, 0.0], [1.0, 1.0])
    result = Corvane.main(
        ident1, ident2, x, y, json.loads(LEGACY_DEFINITION), json.loads(json.dumps(LEGACY_WEIGHTS))
    )
    np.testing.assert_allclose(result["reconData"][0], legacy_forward(x)[:, 0], rtol=1e-6)
    offline = Corvane.test_offline_main(
        ident1, ident2, x, y, json.loads(LEGACY_DEFINITION), json.loads(json.dumps(LEGACY_WEIGHTS))
    )
    np.testing.assert_allclose(np.array(offline["reconData"])[:, 0], legacy_forward(x)[:, 0], rtol=1e-6)


@pytest.fixture(scope="module")
def debutanizer(debutanizer_table):
    from corvane_kit.tables import read_table

    doc = json.loads(resources.files("corvane_kit").joinpath("data/debutanizer_model.json").read_text())
    table = read_table(debutanizer_table).rows
    return doc, table[-300:]  # the end of the chronological test split


def test_sample_network_on_the_plant_record(debutanizer):
    doc, rows = debutanizer
    x, y = rows[:, :7], rows[:, 7:8]
    result = Corvane.main(doc["mms1"], doc["mms2"], x, y, doc["filename"], list(doc["weight"]))
    offline = Corvane.test_offline_main(doc["mms1"], doc["mms2"], x, y, doc["filename"], list(doc["weight"]))
    recon = np.array(result["reconData"][0])
    np.testing.assert_allclose(np.array(offline["reconData"])[:, 0], recon, rtol=1e-6)
    # The two error data hold the same numbers with opposite signs and orientations.
    np.testing.assert_allclose(
        np.array(offline["errorData"])[:, 0], -np.array(result["errorData"][0]), rtol=1e-6, atol=1e-9
    )
    rmse_units = np.sqrt(np.mean((recon - y[:, 0]) ** 2))
    # A trained network follows the measurement rather than sitting at a constant.
    assert np.corrcoef(recon, y[:, 0])[0, 1] > 0.5
    # SPE is the same RMSE in the output scaler's units.
    assert result["SPE"] == pytest.approx(rmse_units * doc["mms2"]["scale_"][0], rel=1e-5)
