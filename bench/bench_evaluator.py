"""Native evaluator figures: for every shipped model document, the cost of building the evaluator
once, then the cost of one block of 24, 120, 1 000 and 100 000 rows through the evaluator, through
Corvane.main and through a plain NumPy forward pass (float64, the same scaling, errors and RMSE),
the ratios, and how far the evaluator's figures lie from main's."""

import argparse
import json
import os
import pathlib
import statistics
import sys
import time
from functools import partial

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "deploy"))
import Corvane  # first: it selects the Keras 2 API before TensorFlow loads

import tensorflow as tf

from corvane_kit import data_path
from corvane_kit.evaluator import Evaluator

tf.keras.utils.disable_interactive_logging()

ACTIVATIONS = {
    "tanh": np.tanh,
    "linear": lambda h: h,
    None: lambda h: h,
    "relu": lambda h: np.maximum(h, 0.0),
}


def documents():
    sensors = json.loads(data_path("tep/sensors.json").read_text())["sensors"]
    names = [f"tep/{s['document']}" for s in sensors] + ["debutanizer_model.json"]
    return {name: data_path(name).read_text() for name in names}


def numpy_figures(doc, x, y):
    """The same figures in float64 NumPy: scale, Dense chain, inverse scale, errors, RMSE."""
    layers = [
        layer["config"] for layer in doc["filename"]["config"]["layers"] if layer["class_name"] == "Dense"
    ]
    weights = doc["_arrays"]
    s1, m1 = doc["_scalers"][0]
    s2, m2 = doc["_scalers"][1]
    h = x * s1 + m1
    at = 0
    for config in layers:
        h = h @ weights[at]
        at += 1
        if config.get("use_bias", True):
            h = h + weights[at]
            at += 1
        h = ACTIVATIONS[config.get("activation")](h)
    q = y * s2 + m2
    d = h - q
    spe = np.sqrt(np.mean(np.mean(d * d, axis=1)))
    pred = (h - m2) / s2
    return pred, pred - y, spe


def median_seconds(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def block(doc, rows, rng):
    def around(record):
        low, span = np.array(record["data_min_"]), np.array(record["data_range_"])
        return low + span * rng.uniform(-0.1, 1.1, size=(rows, len(low)))

    return around(doc["mms1"]), around(doc["mms2"])


def fmt_ms(seconds):
    return f"{seconds * 1e3:10.3f}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", default="24,120,1000,100000")
    parser.add_argument("--repeat", type=int, default=7, help="calls per figure (median)")
    parser.add_argument(
        "--main-repeat",
        type=int,
        default=5,
        help="calls of Corvane.main per figure (median; 2 at 100 000 rows)",
    )
    args = parser.parse_args(argv)
    sizes = [int(s) for s in args.sizes.split(",")]
    load = os.getloadavg()
    print(
        f"load average at start: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} "
        f"({os.cpu_count()} cores); times are medians, milliseconds"
    )
    rng = np.random.default_rng(0)
    worst = {"pred": 0.0, "pred_span": 0.0, "spe": 0.0}
    for name, text in documents().items():
        doc = json.loads(text)
        doc["_arrays"] = [np.asarray(w, float) for w in doc["weight"]]
        doc["_scalers"] = [
            (np.asarray(r["scale_"]), np.asarray(r["min_"])) for r in (doc["mms1"], doc["mms2"])
        ]
        build_text = median_seconds(partial(Evaluator.from_model_text, text), args.repeat)
        build_parts = median_seconds(
            partial(Evaluator.from_parts, doc["filename"], doc["weight"], doc["mms1"], doc["mms2"]),
            args.repeat,
        )
        evaluator = Evaluator.from_model_text(text)
        print(f"\n{name}: {'; '.join(evaluator.layers)} ({len(text) / 1024:.0f} kB)")
        print(
            f"  build once: {build_text * 1e3:.3f} ms from the JSON text, "
            f"{build_parts * 1e3:.3f} ms from the decoded parts"
        )
        print(
            f"  {'rows':>7} {'evaluator':>10} {'main':>10} {'numpy':>10} {'main/eval':>10} "
            f"{'eval/numpy':>10} {'max rel dev':>12} {'SPE rel dev':>12}"
        )
        for rows in sizes:
            x, y = block(doc, rows, rng)
            ours = median_seconds(partial(evaluator.evaluate, x, y), args.repeat)
            floor = median_seconds(partial(numpy_figures, doc, x, y), args.repeat)
            main_repeat = 2 if rows >= 100_000 else args.main_repeat
            theirs = median_seconds(
                lambda doc=doc, x=x, y=y: Corvane.main(
                    doc["mms1"], doc["mms2"], x, y, doc["filename"], list(doc["weight"])
                ),
                main_repeat,
            )
            tf.keras.backend.clear_session()
            result = Corvane.main(doc["mms1"], doc["mms2"], x, y, doc["filename"], list(doc["weight"]))
            tf.keras.backend.clear_session()
            figures = evaluator.evaluate(x, y)
            want = np.array(result["reconData"]).T
            rel = float(np.max(np.abs(figures.predictions - want) / np.abs(want)))
            span = float(np.max(np.abs(figures.predictions - want) / np.array(doc["mms2"]["data_range_"])))
            spe_rel = abs(float(figures.spe) - float(result["SPE"])) / float(result["SPE"])
            worst["pred"] = max(worst["pred"], rel)
            worst["pred_span"] = max(worst["pred_span"], span)
            worst["spe"] = max(worst["spe"], spe_rel)
            print(
                f"  {rows:>7} {fmt_ms(ours)} {fmt_ms(theirs)} {fmt_ms(floor)} "
                f"{theirs / ours:10.0f} {ours / floor:10.2f} {rel:12.2e} {spe_rel:12.2e}"
            )
    print(
        f"\nagreement with main over these blocks: predictions within {worst['pred']:.2e} "
        f"relative ({worst['pred_span']:.2e} of the output's range), SPE within "
        f"{worst['spe']:.2e} relative"
    )
    load = os.getloadavg()
    print(f"load average at end: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")


if __name__ == "__main__":
    main()
