"""Regenerates the sample model document shipped with the package: a Keras 2 network trained on
the debutanizer record (inputs u1-u7, output y), with its two min-max scalers, and reports its
test-split RMSE beside a persistence and a linear baseline.

Run: python -m corvane_kit.sample_model [--data PATH] [--out PATH]
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import numpy as np

from corvane_kit import keras2
from corvane_kit.model_document import build_document
from corvane_kit.tables import read_table

HERE = pathlib.Path(__file__).parent
DEFAULT_OUT = HERE / "data" / "debutanizer_model.json"
SEED = 20261222
TRAIN_FRACTION = 0.7  # chronological: the first 70 % of the rows train, the rest test


def train(data_path, out_path=DEFAULT_OUT, epochs=80, verbose=True) -> dict:
    from sklearn.preprocessing import MinMaxScaler

    tf = keras2.tensorflow()
    tf.keras.utils.set_random_seed(SEED)
    tf.config.experimental.enable_op_determinism()

    table = read_table(data_path).rows
    x, y = table[:, :7], table[:, 7:8]
    split = int(len(table) * TRAIN_FRACTION)
    mms_x, mms_y = MinMaxScaler().fit(x[:split]), MinMaxScaler().fit(y[:split])

    model = tf.keras.Sequential(
        [
            tf.keras.layers.Input(shape=(7,)),
            tf.keras.layers.Dense(16, activation="tanh"),
            tf.keras.layers.Dense(8, activation="tanh"),
            tf.keras.layers.Dense(1),
        ]
    )
    model.compile(optimizer=tf.keras.optimizers.Adam(learning_rate=3e-3), loss="mse")
    model.fit(
        mms_x.transform(x[:split]),
        mms_y.transform(y[:split]),
        epochs=epochs,
        batch_size=64,
        verbose=0,
        shuffle=True,
    )

    pred = mms_y.inverse_transform(model.predict(mms_x.transform(x[split:]), verbose=0))
    figures = baselines(x, y, split)
    figures["network"] = rmse(pred, y[split:])
    pathlib.Path(out_path).write_text(build_document(model, mms_x, mms_y))
    if verbose:
        print(f"wrote {out_path}")
        for name, value in figures.items():
            print(f"test-split RMSE ({len(y) - split} rows), {name}: {value:.4f}")
    return figures


def rmse(a, b) -> float:
    return float(np.sqrt(np.mean((np.asarray(a) - np.asarray(b)) ** 2)))


def baselines(x, y, split) -> dict:
    """Persistence (the previous y) and a least-squares linear model on u1-u7."""
    test = y[split:]
    persistence = y[split - 1 : -1]
    design = np.hstack([x, np.ones((len(x), 1))])
    coef, *_ = np.linalg.lstsq(design[:split], y[:split], rcond=None)
    return {
        "persistence (previous y)": rmse(persistence, test),
        "linear (least squares)": rmse(design[split:] @ coef, test),
    }


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", required=True, help="the debutanizer table file")
    parser.add_argument("--out", default=str(DEFAULT_OUT))
    parser.add_argument("--epochs", type=int, default=80)
    args = parser.parse_args(argv)
    train(args.data, args.out, args.epochs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
