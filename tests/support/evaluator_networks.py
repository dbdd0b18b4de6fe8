"""Keras 2 networks with random weights and their model documents, and the comparison of the
native evaluator with TensorFlow's route (Corvane.main, Keras predict)."""

import json

import numpy as np
import tensorflow as tf

tf.keras.utils.disable_interactive_logging()

ACTIVATIONS = [
    "linear",
    "relu",
    "tanh",
    "sigmoid",
    "elu",
    "selu",
    "softplus",
    "softsign",
    "hard_sigmoid",
    "exponential",
    "swish",
    "silu",
    "gelu",
    "mish",
    "softmax",
    "log_softmax",
    "leaky_relu",
    None,
]

# Keras' activation layers with options, as (class name, options).
RECTIFIERS = [
    ("ReLU", {}),
    ("ReLU", {"max_value": 6.0}),
    ("ReLU", {"negative_slope": 0.2}),
    ("ReLU", {"max_value": 2.5, "negative_slope": 0.1, "threshold": 0.5}),
    ("ReLU", {"threshold": 0.3}),
    ("ReLU", {"max_value": 1.5}),
    ("LeakyReLU", {}),
    ("LeakyReLU", {"alpha": 0.05}),
    ("ELU", {}),
    ("ELU", {"alpha": 0.5}),
    ("ThresholdedReLU", {"theta": 0.2}),
    ("PReLU", {}),
    ("Softmax", {}),
]

# The agreement asked of every figure: 1e-5 relative, and near zero 1e-5 of the output's span
# (its range in measurement units, 1 / scale_; in scaled units, 1).
RTOL = 1e-5


def scaler_record(low, span):
    """A fitted MinMaxScaler's record for data from `low` over `span` per column."""
    low, span = np.asarray(low, float), np.asarray(span, float)
    scale = 1.0 / span
    return {
        "data_max_": (low + span).tolist(),
        "data_min_": low.tolist(),
        "data_range_": span.tolist(),
        "min_": (-low * scale).tolist(),
        "scale_": scale.tolist(),
    }


def build_model(inputs, layers, functional=False):
    """A Keras 2 model: `layers` is a list of ("dense", units, activation, use_bias),
    ("activation", name), ("noop", class name) and ("layer", class name, options) entries."""
    made = []
    for layer in layers:
        if layer[0] == "dense":
            _, units, activation, use_bias = layer
            made.append(tf.keras.layers.Dense(units, activation=activation, use_bias=use_bias))
        elif layer[0] == "activation":
            made.append(tf.keras.layers.Activation(layer[1]))
        elif layer[0] == "layer":
            made.append(getattr(tf.keras.layers, layer[1])(**layer[2]))
        else:
            made.append(
                {
                    "Dropout": lambda: tf.keras.layers.Dropout(0.3),
                    "GaussianNoise": lambda: tf.keras.layers.GaussianNoise(0.5),
                    "GaussianDropout": lambda: tf.keras.layers.GaussianDropout(0.2),
                    "AlphaDropout": lambda: tf.keras.layers.AlphaDropout(0.2),
                    "ActivityRegularization": lambda: tf.keras.layers.ActivityRegularization(0.1),
                    "Flatten": tf.keras.layers.Flatten,
                }[layer[1]]()
            )
    if functional:
        start = tf.keras.Input(shape=(inputs,))
        end = start
        for layer in made:
            end = layer(end)
        return tf.keras.Model(start, end)
    return tf.keras.Sequential([tf.keras.layers.Input(shape=(inputs,)), *made])


class Document:
    """A model document of a random-weight Keras 2 model, and the model itself."""

    def __init__(self, model, mms1, mms2, seed, weight_scale=0.6):
        rng = np.random.default_rng(seed)
        weights = [rng.normal(scale=weight_scale, size=w.shape) for w in model.get_weights()]
        model.set_weights(weights)
        self.model = model
        self.definition = json.loads(model.to_json())
        self.weights = [w.tolist() for w in weights]
        self.mms1, self.mms2 = mms1, mms2

    @property
    def text(self):
        return json.dumps(
            {"weight": self.weights, "filename": self.definition, "mms1": self.mms1, "mms2": self.mms2}
        )


def main_figures(corvane, mms1, mms2, definition, weights, x, y):
    """Corvane.main's figures as (predictions, errors, SPE, mse), rows first."""
    result = corvane.main(mms1, mms2, np.asarray(x, float), y, definition, list(weights))
    tf.keras.backend.clear_session()
    return (
        np.array(result["reconData"], float).T,
        np.array(result["errorData"], float).T,
        result["SPE"],
        np.array(result["mse"], float),
    )


def keras_predictions(model, mms1, mms2, x):
    """Keras predict over the scaled inputs, inverse-scaled as main does (scikit-learn keeps the
    float32 array: each step rounds to float32)."""
    scaled = np.asarray(x, float) * np.array(mms1["scale_"]) + np.array(mms1["min_"])
    out = model.predict(scaled, batch_size=100, verbose=0)
    out -= np.array(mms2["min_"])
    out /= np.array(mms2["scale_"])
    return out.astype(float)


def float64_predictions(doc, x):
    """The same network computed by Keras in float64: the value that float32 approximates."""
    definition = json.loads(json.dumps(doc.definition).replace('"float32"', '"float64"'))
    model = tf.keras.models.model_from_json(json.dumps(definition))
    model.set_weights([np.asarray(w, float) for w in doc.weights])
    scaled = np.asarray(x, float) * np.array(doc.mms1["scale_"]) + np.array(doc.mms1["min_"])
    out = model.predict(scaled, batch_size=100, verbose=0).astype(float)
    return (out - np.array(doc.mms2["min_"])) / np.array(doc.mms2["scale_"])


def float32_determines(want, exact, span):
    """Whether TensorFlow's own float32 result lies within a tenth of the agreement bound of the
    float64 value: where it does not (an exponential of an exponential, say), float32 rounding
    alone decides the figures beyond the bound and there is no agreement to ask for."""
    want, exact = np.asarray(want, float), np.asarray(exact, float)
    finite = np.isfinite(want) & np.isfinite(exact)
    bound = RTOL * np.abs(exact[finite]) + RTOL * np.max(span)
    return bool(np.all(np.abs(want[finite] - exact[finite]) <= 0.1 * bound))


def assert_agrees(got, want, span, what, of=None):
    """Within RTOL of the value, or RTOL of the span near zero; NaN exactly where want has NaN.
    `of`: the values `want` is derived from by a difference (errors are the measured outputs less
    the predictions), whose bound carries over to it: RTOL of them, not of the difference."""
    got, want = np.asarray(got, float), np.asarray(want, float)
    assert got.shape == want.shape, f"{what}: shape {got.shape} != {want.shape}"
    assert np.array_equal(np.isnan(got), np.isnan(want)), f"{what}: NaN at other places"
    if of is None:
        np.testing.assert_allclose(
            got, want, rtol=RTOL, atol=RTOL * np.max(span), equal_nan=True, err_msg=what
        )
        return
    bound = RTOL * np.abs(np.asarray(of, float)) + RTOL * np.max(span)
    known = ~np.isnan(want)
    over = np.abs(got[known] - want[known]) > bound[known]
    assert not over.any(), f"{what}: {int(over.sum())} value(s) beyond the bound of the values they come from"
