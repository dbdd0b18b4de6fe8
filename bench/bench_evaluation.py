"""Evaluation run figures: median time of main split into build, prediction and the rest for the
debutanizer-sized network, a plain NumPy forward pass of the same weights as the floor, and the
time per call and resident size over a long loop of calls."""

import argparse
import json
import pathlib
import resource
import statistics
import sys
import time
from importlib import resources

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "deploy"))
import Corvane  # first: it selects the Keras 2 API before TensorFlow loads

import tensorflow as tf

tf.keras.utils.disable_interactive_logging()


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


def document():
    return json.loads(resources.files("corvane_kit").joinpath("data/debutanizer_model.json").read_text())


def numpy_forward(doc, x):
    w = [np.asarray(a) for a in doc["weight"]]
    s1, m1 = np.asarray(doc["mms1"]["scale_"]), np.asarray(doc["mms1"]["min_"])
    h = x * s1 + m1
    for i in range(0, len(w) - 2, 2):
        h = np.tanh(h @ w[i] + w[i + 1])
    return h @ w[-2] + w[-1]


def timed_main(doc, x, y):
    start = time.perf_counter()
    r = Corvane.main(doc["mms1"], doc["mms2"], x, y, doc["filename"], list(doc["weight"]))
    total = time.perf_counter() - start
    return r["time1"], r["time2"], total - r["time1"] - r["time2"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--loop", type=int, default=500)
    parser.add_argument("--sizes", default="100,1000,10000,100000")
    args = parser.parse_args(argv)
    doc = document()
    rng = np.random.default_rng(0)
    print("main() on the debutanizer network (7-16-8-1), median of", args.repeat, "calls, seconds")
    print(f"{'N':>8} {'build':>8} {'predict':>8} {'rest':>8} {'total':>8} {'numpy fwd':>10}")
    for n in map(int, args.sizes.split(",")):
        x, y = rng.uniform(size=(n, 7)), rng.uniform(size=(n, 1))
        timed_main(doc, x, y)  # warm
        runs = [timed_main(doc, x, y) for _ in range(args.repeat)]
        b, p, r = (statistics.median(c) for c in zip(*runs, strict=True))
        fwd = []
        for _ in range(args.repeat):
            t = time.perf_counter()
            numpy_forward(doc, x)
            fwd.append(time.perf_counter() - t)
        print(f"{n:>8} {b:8.4f} {p:8.4f} {r:8.4f} {b + p + r:8.4f} {statistics.median(fwd):10.5f}")

    print(f"\n{args.loop} consecutive main() calls, N=1000: time per call and resident size")
    x, y = rng.uniform(size=(1000, 7)), rng.uniform(size=(1000, 1))
    marks = {1, 10, 100, 250, args.loop}
    window = []
    for i in range(1, args.loop + 1):
        t = time.perf_counter()
        timed_main(doc, x, y)
        window.append(time.perf_counter() - t)
        if i in marks:
            recent = window[-10:]
            print(
                f"  call {i:>4}: {statistics.median(recent) * 1000:7.1f} ms/call (median of last "
                f"{len(recent)}), RSS {rss_mib():7.1f} MiB"
            )


if __name__ == "__main__":
    main()
