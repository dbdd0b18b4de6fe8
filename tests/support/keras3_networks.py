"""Networks built with Keras 3 in an interpreter of their own, written as a JSON file of cases:
each case holds the Keras 3 definition, the weights in get_weights order with their variable
paths, probe inputs and Keras 3's own prediction for them.

Run as a script: python keras3_networks.py OUT.json (TF_USE_LEGACY_KERAS must not be set)."""

import json
import os
import sys

CASES_FILE_VERSION = 1


def _cases(tf, keras):
    layers = keras.layers
    cases = {}

    def seq(*body, shape=(3,)):
        return keras.Sequential([keras.Input(shape=shape), *body])

    for activation in (
        "linear",
        "relu",
        "tanh",
        "sigmoid",
        "softmax",
        "elu",
        "selu",
        "softplus",
        "softsign",
        "exponential",
        "gelu",
        "mish",
        "silu",
    ):
        cases[f"dense-{activation}"] = seq(layers.Dense(4, activation=activation))
    cases["dense-options"] = seq(
        layers.Dense(
            4,
            activation="tanh",
            use_bias=True,
            kernel_initializer=keras.initializers.HeNormal(seed=3),
            bias_initializer=keras.initializers.Constant(0.5),
            kernel_regularizer=keras.regularizers.L2(0.01),
            bias_regularizer=keras.regularizers.L1L2(0.001, 0.002),
            activity_regularizer=keras.regularizers.L1(0.003),
            kernel_constraint=keras.constraints.MaxNorm(2.0),
            bias_constraint=keras.constraints.NonNeg(),
        )
    )
    cases["dense-no-bias"] = seq(layers.Dense(2, use_bias=False, kernel_initializer="random_uniform"))
    cases["activation"] = seq(layers.Activation("relu"), layers.Dense(2))
    cases["dropout"] = seq(layers.Dense(4), layers.Dropout(0.3, seed=1))
    cases["gaussian-noise"] = seq(layers.Dense(4), layers.GaussianNoise(0.5, seed=2))
    cases["batch-normalization"] = seq(
        layers.Dense(4),
        layers.BatchNormalization(momentum=0.9, epsilon=0.01, gamma_regularizer=keras.regularizers.L2(0.1)),
    )
    cases["layer-normalization"] = seq(layers.Dense(4), layers.LayerNormalization(epsilon=0.01))
    cases["reshape-flatten"] = seq(layers.Reshape((3, 1)), layers.Flatten(), layers.Dense(2))

    inputs = keras.Input(shape=(3,), name="x")
    a = layers.Dense(4, activation="tanh")(inputs)
    b = layers.Dense(4, activation="relu")(inputs)
    cases["concatenate"] = keras.Model(inputs, layers.Dense(1)(layers.Concatenate()([a, inputs, b])))
    cases["add"] = keras.Model(inputs, layers.Dense(2)(layers.Add()([a, b])))

    # Refused: no Keras 2 form here.
    cases["refuse-conv1d"] = seq(layers.Reshape((3, 1)), layers.Conv1D(2, 2), layers.Flatten())
    cases["refuse-lstm"] = seq(layers.Reshape((3, 1)), layers.LSTM(2))
    cases["refuse-hard-sigmoid"] = seq(layers.Dense(2, activation="hard_sigmoid"))
    cases["refuse-leaky-relu"] = seq(layers.Dense(2, activation="leaky_relu"))
    cases["refuse-mixed-precision"] = seq(layers.Dense(2, dtype="mixed_float16"))
    cases["refuse-orthogonal-regularizer"] = seq(
        layers.Dense(2, kernel_regularizer=keras.regularizers.OrthogonalRegularizer(0.01))
    )
    cases["refuse-rms-scaling"] = seq(layers.LayerNormalization(rms_scaling=True))

    @keras.saving.register_keras_serializable(package="plant")
    class Scale(layers.Layer):
        def call(self, x):
            return 2 * x

    cases["refuse-custom-layer"] = seq(Scale(), layers.Dense(2))
    return cases


def end_to_end(tf, keras, kind):
    """A small soft-sensor network trained on synthetic plant data: Sequential through tf.keras,
    functional (Concatenate and Add) through `import keras`."""
    import numpy as np
    from sklearn.preprocessing import MinMaxScaler

    rng = np.random.default_rng(7)
    x = rng.uniform(20.0, 80.0, size=(240, 5))
    y = np.column_stack([np.sin(x[:, 0] / 9) + x[:, 1] / 40, np.cos(x[:, 2] / 11) * x[:, 3] / 50])
    mms_x, mms_y = MinMaxScaler().fit(x), MinMaxScaler().fit(y)
    if kind == "sequential":
        k, layers = tf.keras, tf.keras.layers
        model = k.Sequential(
            [
                k.Input(shape=(5,)),
                layers.Dense(12, activation="tanh"),
                layers.BatchNormalization(momentum=0.5),
                layers.Dropout(0.1),
                layers.Dense(6, activation="relu"),
                layers.Dense(2),
            ]
        )
    else:
        layers = keras.layers
        inputs = keras.Input(shape=(5,), name="plant")
        a = layers.Dense(8, activation="tanh")(inputs)
        b = layers.LayerNormalization()(layers.Dense(8, activation="silu")(inputs))
        c = layers.Add()([a, b])
        d = layers.Concatenate()([c, inputs])
        model = keras.Model(inputs, layers.Dense(2)(layers.BatchNormalization(momentum=0.5)(d)))
    keras.utils.set_random_seed(5)
    model.compile(optimizer="adam", loss="mse")
    model.fit(mms_x.transform(x), mms_y.transform(y), epochs=4, batch_size=32, verbose=0)
    probe = rng.uniform(15.0, 85.0, size=(130, 5))  # a little outside the training range too
    measured = np.column_stack([np.sin(probe[:, 0] / 9), probe[:, 3] / 60])
    predicted = mms_y.inverse_transform(model.predict(mms_x.transform(probe), verbose=0))
    return model, mms_x, mms_y, probe, measured, predicted


def _weights(model):
    return [[w.path, w.numpy().tolist()] for w in model.weights]


def main(out):
    import keras
    import numpy as np
    import tensorflow as tf

    if tf.keras.__version__.split(".")[0] != "3":
        raise SystemExit(f"tf.keras is {tf.keras.__version__}, not Keras 3")
    from corvane_kit.model_document import build_document, scaler_record

    rng = np.random.default_rng(1)
    result = {"keras": keras.__version__, "cases": {}, "end_to_end": {}}
    for name, model in _cases(tf, keras).items():
        # Distinct seeded values in every weight, so a weight put in the wrong place shows.
        model.set_weights([rng.uniform(0.2, 1.5, size=w.shape) for w in model.get_weights()])
        probe = rng.uniform(-1.0, 1.0, size=(7, model.input_shape[-1]))
        entry = {"definition": json.loads(model.to_json()), "weights": _weights(model), "x": probe.tolist()}
        if not name.startswith("refuse-"):
            entry["prediction"] = np.asarray(model.predict(probe, verbose=0), float).tolist()
        result["cases"][name] = entry
    for kind in ("sequential", "functional"):
        model, mms_x, mms_y, probe, measured, predicted = end_to_end(tf, keras, kind)
        result["end_to_end"][kind] = {
            # What a user of plain Keras 3 stores: its own definition and weights.
            "keras3_document": json.dumps(
                {
                    "weight": [w.tolist() for w in model.get_weights()],
                    "filename": json.loads(model.to_json()),
                    "mms1": scaler_record(mms_x),
                    "mms2": scaler_record(mms_y),
                }
            ),
            "built_document": build_document(model, mms_x, mms_y),
            "weight_paths": [w.path for w in model.weights],
            "x": probe.tolist(),
            "y": measured.tolist(),
            "prediction": predicted.tolist(),
        }
    with open(out, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    if os.environ.get("TF_USE_LEGACY_KERAS"):
        raise SystemExit("TF_USE_LEGACY_KERAS is set: this builds with Keras 3")
    main(sys.argv[1])
