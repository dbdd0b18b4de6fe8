"""The native evaluator against TensorFlow's route: random networks, random documents and inputs
(property-based), every shipped document, each activation over its whole range, and the NaN and
empty-block behaviour of Corvane.main."""

import json

import numpy as np
import pytest
from hypothesis import HealthCheck, Phase, assume, given, settings
from hypothesis import strategies as st

from corvane_kit.evaluator import Evaluator
from evaluator_networks import (
    ACTIVATIONS,
    RECTIFIERS,
    RTOL,
    Document,
    assert_agrees,
    build_model,
    float32_determines,
    float64_predictions,
    keras_predictions,
    main_figures,
    scaler_record,
)

# TensorFlow takes about half a second per example (model, predict, main): a bounded run, and no
# shrinking (minutes at that cost); a failure is reported as found, with its seed.
DIFFERENTIAL = dict(
    max_examples=30,
    deadline=None,
    phases=[Phase.explicit, Phase.reuse, Phase.generate],
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)

NOOPS = ["Dropout", "GaussianNoise", "GaussianDropout", "AlphaDropout", "ActivityRegularization", "Flatten"]


@st.composite
def networks(draw):
    """(inputs, layer specs, functional): a chain of 1 to 4 Dense layers with Activation
    layers and inference-time no-ops between them."""
    inputs = draw(st.integers(1, 12))
    depth = draw(st.integers(1, 4))
    layers = []
    for i in range(depth):
        if draw(st.integers(0, 4)) == 0:
            layers.append(("noop", draw(st.sampled_from(NOOPS))))
        units = draw(st.integers(1, 3)) if i == depth - 1 else draw(st.integers(1, 16))
        layers.append(("dense", units, draw(st.sampled_from(ACTIVATIONS)), draw(st.booleans())))
        if draw(st.integers(0, 5)) == 0:
            layers.append(("activation", draw(st.sampled_from(ACTIVATIONS[:-1]))))
        elif draw(st.integers(0, 4)) == 0:
            layers.append(("layer", *draw(st.sampled_from(RECTIFIERS))))
    return inputs, layers, draw(st.booleans())


@st.composite
def blocks(draw, inputs, outputs, x_record, y_record):
    """Rows in measurement units around the scalers' ranges, some NaN in inputs and outputs."""
    rows = draw(st.sampled_from([1, 2, 24, 99, 100, 101, 250]))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)

    def around(record, width):
        low, span = np.array(record["data_min_"]), np.array(record["data_range_"])
        return low + span * rng.uniform(-0.3, 1.3, size=(rows, width))

    x, y = around(x_record, inputs), around(y_record, outputs)
    for block in (x, y):
        if draw(st.integers(0, 3)) == 0:
            block[rng.integers(rows), rng.integers(block.shape[1])] = np.nan
    return x, y


def random_record(draw, width):
    low = draw(st.lists(st.floats(-500, 500), min_size=width, max_size=width))
    span = draw(st.lists(st.floats(0.01, 1000), min_size=width, max_size=width))
    return scaler_record(low, span)


@given(data=st.data(), network=networks())
@settings(**DIFFERENTIAL)
def test_random_networks_agree_with_keras_and_main(corvane, data, network):
    inputs, layers, functional = network
    outputs = next(layer[1] for layer in reversed(layers) if layer[0] == "dense")
    mms1, mms2 = random_record(data.draw, inputs), random_record(data.draw, outputs)
    doc = Document(
        build_model(inputs, layers, functional), mms1, mms2, seed=data.draw(st.integers(0, 2**32 - 1))
    )
    x, y = data.draw(blocks(inputs, outputs, mms1, mms2))
    span = np.array(mms2["data_range_"])

    want_pred = keras_predictions(doc.model, mms1, mms2, x)
    # exponential after exponential may overflow float32: where TensorFlow itself gives no number
    # there is nothing to compare.
    assume(np.all(np.isfinite(want_pred) | np.isnan(x).any(axis=1, keepdims=True)))
    with np.errstate(all="ignore"):
        assume(float32_determines(want_pred, float64_predictions(doc, x), span))

    evaluator = Evaluator.from_model_text(doc.text)
    assert (evaluator.n_inputs, evaluator.n_outputs) == (inputs, outputs)
    got = evaluator.evaluate(x, y)
    assert_agrees(got.predictions, want_pred, span, "predictions vs Keras predict")

    pred, errors, spe, mse = main_figures(corvane, mms1, mms2, doc.definition, doc.weights, x, y)
    assert_agrees(got.predictions, pred, span, "predictions vs main")
    assert_agrees(got.errors, errors, span, "errors vs main", of=pred)
    assert_agrees(got.spe, spe, 1.0, "SPE vs main")
    assert_agrees(got.sample_rmse, mse, 1.0, "mse vs main")


@pytest.mark.parametrize(
    "between", [("activation", a) for a in ACTIVATIONS if a] + [("layer", *r) for r in RECTIFIERS], ids=str
)
def test_each_activation_over_its_range(between):
    """A Dense layer whose values run from -40 to 40 in small steps, an activation (of the layer
    itself, or a layer of its own), then an identity layer: the activation's values, against
    Keras."""
    if between[0] == "activation":
        layers = [("dense", 3, between[1], True)]
    else:
        layers = [("dense", 3, "linear", True), between]
    model = build_model(1, [*layers, ("dense", 3, "linear", False)])
    weights = [np.array([[1.0, 0.5, -2.0]]), np.array([0.0, 0.25, 0.1])]
    if between[1] == "PReLU":
        weights.append(np.array([0.25, -0.5, 1.5]))
    model.set_weights([*weights, np.eye(3)])
    definition = json.loads(model.to_json())
    weights = [w.tolist() for w in model.get_weights()]
    # Identity scalers: the network sees the inputs as they are.
    mms1, mms2 = scaler_record([0.0], [1.0]), scaler_record([0.0] * 3, [1.0] * 3)
    x = np.concatenate([np.linspace(-20, 20, 12001), np.linspace(-1e-3, 1e-3, 201), [np.nan]])[:, None]
    evaluator = Evaluator.from_parts(definition, weights, mms1, mms2)
    got = evaluator.evaluate(x, np.zeros((len(x), 3))).predictions
    want = keras_predictions(model, mms1, mms2, x)
    # Values near zero of functions that reach 1: compared on the scale of 1e-5 absolute.
    np.testing.assert_allclose(got, want, rtol=RTOL, atol=RTOL)
    assert np.array_equal(np.isnan(got), np.isnan(want))


def shipped_block(text, rows, seed):
    doc = json.loads(text)
    rng = np.random.default_rng(seed)

    def around(record):
        low, span = np.array(record["data_min_"]), np.array(record["data_range_"])
        return low + span * rng.uniform(-0.1, 1.1, size=(rows, len(low)))

    return doc, around(doc["mms1"]), around(doc["mms2"])


@pytest.mark.parametrize("rows", [1, 24, 1000])
def test_shipped_documents_agree_with_main(corvane, shipped_documents, rows):
    for name, text in shipped_documents.items():
        doc, x, y = shipped_block(text, rows, seed=rows)
        evaluator = Evaluator.from_model_text(text)
        got = evaluator.evaluate(x, y)
        span = np.array(doc["mms2"]["data_range_"])
        pred, errors, spe, mse = main_figures(
            corvane, doc["mms1"], doc["mms2"], doc["filename"], doc["weight"], x, y
        )
        assert_agrees(got.predictions, pred, span, f"{name}: predictions")
        assert_agrees(got.errors, errors, span, f"{name}: errors", of=pred)
        assert_agrees(got.spe, spe, 1.0, f"{name}: SPE")
        assert_agrees(got.sample_rmse, mse, 1.0, f"{name}: mse")


def test_result_mapping_has_mains_layout(corvane, shipped_documents):
    """as_result() holds main's keys in main's orientation and types, so a caller of main reads
    it unchanged."""
    text = shipped_documents["debutanizer_model.json"]
    doc, x, y = shipped_block(text, 30, seed=4)
    mine = Evaluator.from_model_text(text).evaluate(x, y).as_result(x)
    theirs = corvane.main(doc["mms1"], doc["mms2"], x, y, doc["filename"], doc["weight"])
    assert list(mine) == list(theirs)
    for key in ("reconData", "errorData", "x"):
        assert np.shape(mine[key]) == np.shape(theirs[key]), key
        assert type(mine[key][0][0]) is float
    assert type(mine["SPE"]) is type(theirs["SPE"])
    assert len(mine["mse"]) == len(theirs["mse"])


def test_a_legacy_definition_with_the_input_shape_on_its_first_layer(corvane):
    """As tf.keras 1.x saved a Sequential: no InputLayer, batch_input_shape on the first Dense."""
    definition = {
        "class_name": "Sequential",
        "config": {
            "name": "sequential_1",
            "layers": [
                {
                    "class_name": "Dense",
                    "config": {
                        "name": "dense_1",
                        "batch_input_shape": [None, 2],
                        "dtype": "float32",
                        "units": 3,
                        "activation": "relu",
                        "use_bias": True,
                    },
                },
                {
                    "class_name": "Dense",
                    "config": {
                        "name": "dense_2",
                        "dtype": "float32",
                        "units": 1,
                        "activation": "linear",
                        "use_bias": True,
                    },
                },
            ],
        },
        "keras_version": "2.2.4-tf",
        "backend": "tensorflow",
    }
    weights = [[[1.0, -1.0, 0.5], [0.5, 2.0, -1.0]], [0.0, 0.1, 0.2], [[1.0], [-2.0], [3.0]], [0.25]]
    mms1, mms2 = scaler_record([0.0, -1.0], [2.0, 4.0]), scaler_record([-3.0], [6.0])
    x = np.random.default_rng(2).uniform(-1, 3, size=(57, 2))
    y = np.random.default_rng(3).uniform(-3, 3, size=(57, 1))
    got = Evaluator.from_parts(json.dumps(definition), weights, mms1, mms2).evaluate(x, y)
    pred, _errors, spe, _ = main_figures(corvane, mms1, mms2, definition, weights, x, y)
    assert_agrees(got.predictions, pred, [6.0], "predictions")
    assert_agrees(got.spe, spe, 1.0, "SPE")


def outcome(call):
    try:
        return "value", call()
    except Exception as e:  # noqa: BLE001 (the kind of failure is what is compared)
        return "error", type(e)


@pytest.mark.parametrize(
    "case",
    [
        "nan input",
        "nan output",
        "nan everywhere",
        "inf input",
        "inf output",
        "empty block",
        "empty outputs",
        "rows differ",
        "one-dimensional",
    ],
)
def test_nan_and_broken_blocks_as_main(corvane, shipped_documents, case):
    """NaN passes through to the same figures as main's; every block main refuses, the evaluator
    refuses with the same kind of error (ValueError)."""
    text = shipped_documents["tep/feed_A.json"]
    doc, x, y = shipped_block(text, 12, seed=7)
    if case == "nan input":
        x[3, 5] = np.nan
    elif case == "nan output":
        y[4, 0] = np.nan
    elif case == "nan everywhere":
        x[:] = np.nan
    elif case == "inf input":
        x[2, 1] = np.inf
    elif case == "inf output":
        y[2, 0] = -np.inf
    elif case == "empty block":
        x, y = x[:0], y[:0]
    elif case == "empty outputs":
        y = y[:0]
    elif case == "rows differ":
        y = y[:7]
    elif case == "one-dimensional":
        x = x[0]
    mine = outcome(lambda: Evaluator.from_model_text(text).evaluate(x, y))
    theirs = outcome(
        lambda: main_figures(corvane, doc["mms1"], doc["mms2"], doc["filename"], doc["weight"], x, y)
    )
    assert mine[0] == theirs[0]
    if mine[0] == "error":
        assert mine[1] is theirs[1] is ValueError
        return
    pred, errors, spe, mse = theirs[1]
    span = np.array(doc["mms2"]["data_range_"])
    assert_agrees(mine[1].predictions, pred, span, "predictions")
    assert_agrees(mine[1].errors, errors, span, "errors", of=pred)
    assert np.isnan(mine[1].spe) and np.isnan(spe)
    assert_agrees(mine[1].sample_rmse, mse, 1.0, "mse")
