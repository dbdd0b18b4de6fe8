"""Small networks with seeded weights, their model documents, and an independent NumPy reading of
what the evaluation must compute."""

import json

import numpy as np
import tensorflow as tf

# Keras's per-call progress bar would clutter the test output; the module itself prints nothing.
tf.keras.utils.disable_interactive_logging()


class Network:
    """A Sequential of Dense layers with seeded weights, and its forward pass in NumPy."""

    def __init__(self, inputs, hidden, outputs, seed):
        rng = np.random.default_rng(seed)
        model = tf.keras.Sequential(
            [
                tf.keras.layers.Input(shape=(inputs,)),
                tf.keras.layers.Dense(hidden, activation="tanh"),
                tf.keras.layers.Dense(outputs),
            ]
        )
        self.weights = [rng.normal(scale=0.8, size=w.shape) for w in model.get_weights()]
        model.set_weights(self.weights)
        self.definition = json.loads(model.to_json())
        self.inputs, self.outputs = inputs, outputs

    def weight_list(self):
        """A fresh WeightList as a decoded model document holds it: nested lists."""
        return [w.tolist() for w in self.weights]

    def forward(self, scaled):
        w1, b1, w2, b2 = self.weights
        return np.tanh(scaled @ w1 + b1) @ w2 + b2


def record(min_, scale_, seed=None):
    """A ScalerParams record; data_* entries are deliberately inconsistent with min_/scale_."""
    n = len(min_)
    junk = np.random.default_rng(seed).normal(size=(3, n)).tolist()
    return {
        "data_max_": junk[0],
        "data_min_": junk[1],
        "data_range_": junk[2],
        "min_": list(min_),
        "scale_": list(scale_),
    }


class StandardBlock:
    """The network and data block most tests share: a seeded 3-6-2 network, N samples of three
    inputs and two outputs, and scaler records whose data_* entries are deliberately junk."""

    def __init__(self, samples=250):
        self.net = Network(3, 6, 2, seed=11)
        rng = np.random.default_rng(3)
        self.x = rng.uniform(10, 50, size=(samples, 3))
        self.y = rng.uniform(-2, 6, size=(samples, 2))
        self.mms1 = record([-0.25, 0.1, -1.0], [0.025, 0.02, 0.04], seed=1)
        self.mms2 = record([0.25, -0.1], [0.125, 0.2], seed=2)


class Expected:
    """What the evaluation run must compute, worked out with NumPy alone."""

    def __init__(self, net, mms1, mms2, x, y):
        x, y = np.asarray(x, float), np.asarray(y, float)
        min1, scale1 = np.array(mms1["min_"]), np.array(mms1["scale_"])
        min2, scale2 = np.array(mms2["min_"]), np.array(mms2["scale_"])
        self.p = net.forward(x * scale1 + min1)
        self.q = y * scale2 + min2
        self.y_data = (self.p - min2) / scale2
        self.spe = np.sqrt(np.mean((self.p - self.q) ** 2))
        self.mse = np.sqrt(np.mean((self.p - self.q) ** 2, axis=1))
        # The offline test scales the measurement by its own per-column range.
        lo, hi = y.min(axis=0), y.max(axis=0)
        rng = np.where(hi > lo, hi - lo, 1.0)
        self.self_scaled = (y - lo) / rng
        self.fai = np.sqrt(np.mean((self.p - self.self_scaled) ** 2))
