"""Regenerates the TEP soft sensors: one Keras 2 network per analyzer, trained on normal operation,
with their model documents, the sensor list and the test-split figures beside honest baselines
(the published table, docs/results/figures.toml). The reactor feed and product sensors read the
present samples and learn from the shipped "normal" record; the purge sensor also reads the
inputs' trailing means and learns from runs of seeds no shipped record has (see DYNAMIC_RUNS).

Run: python -m corvane_kit.tep.train [--out DIR] [--epochs N] [--only NAME ...]
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any

import numpy as np

from corvane_kit import keras2
from corvane_kit.model_document import build_document
from corvane_kit.tep.records import SETTLING_HOURS, SHIPPED_RECORDS, shipped_record
from corvane_kit.tep.sensors import MANIFEST, data_dir
from corvane_kit.tep.tags import mean_tag, tag_info, tags_of

SEED = 20261222
# Chronological split of the "normal" record after its settling hours: hours 12-72 train (the
# last sixth of them for early stopping), hours 72-96 test.
TRAIN_HOURS = (SETTLING_HOURS, 72.0)
TEST_HOURS = (72.0, 96.0)
# Windows of the drift record: its normal baseline, and the time after the drift has taken hold.
DRIFT_WINDOWS = {"baseline": (SETTLING_HOURS, 48.0), "drift": (54.0, 96.0)}

# (name, target, description, dynamic). A dynamic sensor reads every input's trailing mean beside
# it: B is inert and leaves only with the purge, so its share builds up and decays over hours as the
# feed composition wanders, which no present sample shows. On one record that reading cannot be
# learnt (60 hours hold a few such swings); from the runs below it can: on 40 fresh normal runs the
# purge sensor's window bias spreads a quarter as far as with the present samples alone.
SENSORS = [
    ("feed_A", "TEP.REACTOR_FEED_A_CONCENTRATION", "reactor feed analysis (stream 6), A", False),
    ("purge_B", "TEP.PURGE_B_CONCENTRATION", "purge analysis (stream 9), B", True),
    ("product_G", "TEP.STRIPPER_UNDERFLOW_G_CONCENTRATION", "product analysis (stream 11), G", False),
]
#: The normal runs a dynamic sensor learns from: seeds that no shipped record, example or bench
#: default uses, so the records that set the monitor's limits stay unseen data for it. The last
#: VALIDATION_RUNS of them stop the training early.
DYNAMIC_RUNS: dict[str, Any] = {
    "hours": 96,
    "disturbances": (("idv_08", 0.0),),
    "seeds": tuple(range(31, 51)),
    "start": "2026-03-02 00:00:00",
    "period_s": 180,
}
VALIDATION_RUNS = 3


def hours_mask(plant, window) -> np.ndarray:
    """Rows of the record whose instants lie in [window[0], window[1]) hours after its start."""
    point = next(iter(plant))
    hours = np.arange(len(point.values)) * point.period_ms / 3_600_000
    return (hours >= window[0]) & (hours < window[1])


def matrix(plant, tags) -> np.ndarray:
    return np.column_stack([plant[t].values for t in tags])


def choose_inputs(plant, mask) -> list[str]:
    """The fast measurements and every manipulated variable that moves in the training window
    (the controller holds three valves fixed; a constant input only adds a zero-range scaler)."""
    moving = [t for t in tags_of("manipulated") if np.ptp(plant[t].values[mask]) > 0]
    return tags_of("continuous") + moving


def rmse(a, b) -> float:
    return float(np.sqrt(np.mean((np.asarray(a, float) - np.asarray(b, float)) ** 2)))


class Linear:
    """Least squares with an intercept; `alpha` > 0 makes it ridge on standardised inputs."""

    def __init__(self, x, y, alpha=0.0):
        self.mean, self.std = x.mean(axis=0), x.std(axis=0)
        z = (x - self.mean) / self.std
        design = np.hstack([z, np.ones((len(z), 1))])
        penalty = alpha * np.eye(design.shape[1])
        penalty[-1, -1] = 0.0
        self.coef = np.linalg.solve(design.T @ design + penalty, design.T @ y)

    def __call__(self, x):
        z = (x - self.mean) / self.std
        return np.hstack([z, np.ones((len(z), 1))]) @ self.coef


def previous_analysis(y: np.ndarray, rows_per_analysis: int) -> np.ndarray:
    """At every sample, the analysis before the one on display: what is known while the next one
    is still on its way (a held record repeats each analysis `rows_per_analysis` times)."""
    return np.concatenate([np.full(rows_per_analysis, y[0]), y[:-rows_per_analysis]])


def dynamic_runs() -> list:
    """The records of DYNAMIC_RUNS (simulated once, then read from the cache)."""
    from corvane_kit.tep.generator import simulate

    args = {k: v for k, v in DYNAMIC_RUNS.items() if k != "seeds"}
    return [simulate(seed=seed, **args) for seed in DYNAMIC_RUNS["seeds"]]


def train_sensor(tf, name, x_train, y_train, epochs, cut=None, batch_size=32, patience=100):
    """`cut`: the rows before it train, the rest stop the training early (default: the last sixth,
    chronological, not shuffled into)."""
    from sklearn.preprocessing import MinMaxScaler

    tf.keras.utils.set_random_seed(SEED)
    mms_x, mms_y = MinMaxScaler().fit(x_train), MinMaxScaler().fit(y_train)
    # Small and lightly regularised: a thousand training rows of 31 inputs on one record (the
    # purge sensor: 62 inputs, about 27 000 rows).
    l2 = tf.keras.regularizers.l2(1e-4)
    # Names of their own: Keras numbers unnamed layers per process, and the document would
    # then depend on how many models the process had built before.
    model = tf.keras.Sequential(
        [
            tf.keras.layers.Input(shape=(x_train.shape[1],), name="inputs"),
            tf.keras.layers.Dense(16, activation="tanh", kernel_regularizer=l2, name="hidden_1"),
            tf.keras.layers.Dense(8, activation="tanh", kernel_regularizer=l2, name="hidden_2"),
            tf.keras.layers.Dense(1, name="estimate"),
        ],
        name=f"tep_{name}",
    )
    model.compile(optimizer=tf.keras.optimizers.Adam(learning_rate=1e-3), loss="mse")
    cut = len(x_train) * 5 // 6 if cut is None else cut
    xs, ys = mms_x.transform(x_train), mms_y.transform(y_train)
    model.fit(
        xs[:cut],
        ys[:cut],
        validation_data=(xs[cut:], ys[cut:]),
        epochs=epochs,
        batch_size=batch_size,
        verbose=0,
        shuffle=True,
        callbacks=[tf.keras.callbacks.EarlyStopping(patience=patience, restore_best_weights=True)],
    )
    return model, mms_x, mms_y


def predict(tf, model, mms_x, mms_y, x) -> np.ndarray:
    return mms_y.inverse_transform(model.predict(mms_x.transform(x), verbose=0, batch_size=100))


def dynamic_training_set(runs, inputs, target):
    """Rows of every run after its settling hours; the index where the validation runs begin."""
    xs, ys = [], []
    for plant in runs:
        rows = hours_mask(plant, (SETTLING_HOURS, DYNAMIC_RUNS["hours"]))
        xs.append(matrix(plant, inputs)[rows])
        ys.append(matrix(plant, [target])[rows])
    cut = sum(len(x) for x in xs[: len(xs) - VALIDATION_RUNS])
    return np.concatenate(xs), np.concatenate(ys), cut


def train(
    out_dir: Path | None = None, epochs: int = 1500, out=sys.stdout, only: list[str] | None = None
) -> dict:
    """Trains the sensors (`only`: these, keeping the others' documents and entries)."""
    tf = keras2.tensorflow()
    tf.config.experimental.enable_op_determinism()
    out_dir = Path(out_dir) if out_dir else data_dir()
    out_dir.mkdir(parents=True, exist_ok=True)
    unknown = set(only or ()) - {name for name, *_ in SENSORS}
    if unknown:
        raise ValueError(f"no TEP sensor {', '.join(sorted(unknown))}")
    kept = {}
    if only:
        kept = {s["name"]: s for s in json.loads((out_dir / MANIFEST).read_text())["sensors"]}
    normal, drift = shipped_record("normal"), shipped_record("kinetics_drift")
    train_rows, test_rows = hours_mask(normal, TRAIN_HOURS), hours_mask(normal, TEST_HOURS)
    present = choose_inputs(normal, train_rows)
    runs = None
    sensors = []
    for name, target, description, dynamic in SENSORS:
        if only and name not in only:
            sensors.append(kept[name])
            continue
        inputs = present + [mean_tag(t) for t in present] if dynamic else present
        x_all, x_drift = matrix(normal, inputs), matrix(drift, inputs)
        y_all, y_drift = matrix(normal, [target]), matrix(drift, [target])
        x_test, y_test = x_all[test_rows], y_all[test_rows]
        if dynamic:
            runs = runs or dynamic_runs()
            x_train, y_train, cut = dynamic_training_set(runs, inputs, target)
            model, mms_x, mms_y = train_sensor(
                tf, name, x_train, y_train, epochs, cut, batch_size=64, patience=30
            )
        else:
            x_train, y_train = x_all[train_rows], y_all[train_rows]
            model, mms_x, mms_y = train_sensor(tf, name, x_train, y_train, epochs)
        document = f"{name}.json"
        (out_dir / document).write_text(build_document(model, mms_x, mms_y), encoding="utf-8")

        period_ms = normal[target].period_ms
        analysis_h = tag_info(target).analysis_period_h
        if analysis_h is None:
            raise ValueError(f"{target} is not an analyzer's measurement: no soft sensor is trained for it")
        rows_per_analysis = round(analysis_h * 3_600_000 / period_ms)
        linear, ridge = Linear(x_train, y_train), Linear(x_train, y_train, alpha=10.0)
        y_full = y_all[:, 0]
        figures = {
            "test_rows": int(test_rows.sum()),
            "test_hours": list(TEST_HOURS),
            "network": rmse(predict(tf, model, mms_x, mms_y, x_test), y_test),
            "linear least squares": rmse(linear(x_test), y_test),
            "ridge (alpha 10, standardised inputs)": rmse(ridge(x_test), y_test),
            "previous analysis": rmse(previous_analysis(y_full, rows_per_analysis)[test_rows], y_test[:, 0]),
            "last training analysis held": rmse(np.full(len(y_test), y_train[-1, 0]), y_test[:, 0]),
            "test std": float(np.std(y_test)),
        }
        drift_figures = {}
        for window_name, window in DRIFT_WINDOWS.items():
            rows = hours_mask(drift, window)
            drift_figures[window_name] = {
                "hours": list(window),
                "rows": int(rows.sum()),
                "network": rmse(predict(tf, model, mms_x, mms_y, x_drift[rows]), y_drift[rows]),
                "linear least squares": rmse(linear(x_drift[rows]), y_drift[rows]),
            }
        figures["kinetics_drift"] = drift_figures
        entry = {
            "name": name,
            "target": target,
            "inputs": inputs,
            "document": document,
            "description": description,
            "figures": figures,
        }
        if dynamic:  # the manifest's "trained_on" is the others'
            entry["trained_on"] = {
                "runs": _jsonable(DYNAMIC_RUNS),
                "train_hours": [SETTLING_HOURS, float(DYNAMIC_RUNS["hours"])],
                "validation_runs": VALIDATION_RUNS,
                "seed": SEED,
            }
        sensors.append(entry)
        print(
            f"{name}: test RMSE network {figures['network']:.4f}, linear "
            f"{figures['linear least squares']:.4f}, ridge "
            f"{figures['ridge (alpha 10, standardised inputs)']:.4f}, previous analysis "
            f"{figures['previous analysis']:.4f}, held {figures['last training analysis held']:.4f}"
            f" (std {figures['test std']:.4f}); drift record baseline "
            f"{drift_figures['baseline']['network']:.4f}, after drift "
            f"{drift_figures['drift']['network']:.4f}",
            file=out,
        )
    manifest = {
        "trained_on": {
            "record": "normal",
            "train_hours": list(TRAIN_HOURS),
            "test_hours": list(TEST_HOURS),
            "seed": SEED,
            "record_args": _jsonable(SHIPPED_RECORDS["normal"].simulate_args),
        },
        "sensors": sensors,
    }
    (out_dir / MANIFEST).write_text(json.dumps(manifest, indent=1) + "\n", encoding="utf-8")
    print(f"wrote {len(sensors)} documents and {MANIFEST} into {out_dir}", file=out)
    return manifest


def _jsonable(args: dict) -> dict:
    return json.loads(json.dumps(args))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--out", help="folder for the documents and the sensor list (default: the package data)"
    )
    parser.add_argument("--epochs", type=int, default=1500)
    parser.add_argument(
        "--only",
        nargs="+",
        metavar="NAME",
        help="train these sensors, keep the others of the folder's sensor list",
    )
    args = parser.parse_args(argv)
    train(args.out, args.epochs, only=args.only)
    return 0


if __name__ == "__main__":
    sys.exit(main())
