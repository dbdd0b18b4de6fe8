"""Data acquisition figures: reading one historian answer of 1 000, 100 000 and 1 000 000 rows
natively (through get_history_value) against ast.literal_eval of the same text, and clean_main
end to end against the simulated platform on both routes, split into HTTP, parsing and
evaluation."""
import argparse
import ast
import json
import pathlib
import statistics
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "deploy"))
sys.path.insert(0, str(ROOT / "python"))
import Corvane  # noqa: E402  (first: it selects the Keras 2 API before TensorFlow loads)
import config  # noqa: E402
import tensorflow as tf  # noqa: E402
from corvane_kit.platform import make_plant, running_platform  # noqa: E402

tf.keras.utils.disable_interactive_logging()

START_MS = 1_767_571_200_000


class Response:
    def __init__(self, text):
        self.text = text


class OneAnswer:
    """`requests` stand-in that answers every get() with the same body."""

    def __init__(self, body):
        self.body = body

    def get(self, *args, **kwargs):
        return Response(self.body)


def historian_body(rows):
    return "[" + ", ".join(f"[{START_MS + 300000 * i}, {np.sin(i) * 100:.6f}]"
                           for i in range(rows)) + "]"


def best_of(repeat, action):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times)


def bench_parsing(sizes, repeat):
    namespace = vars(Corvane)
    saved = namespace["requests"]
    print("Historian answer [[t, v], ...] read by get_history_value (native, real np.array)")
    print("versus ast.literal_eval of the same text; best of", repeat, "(one run for 1e6), seconds")
    print(f"{'rows':>9} {'MB':>7} {'native':>9} {'ast':>9} {'ast/native':>11}")
    try:
        for rows in sizes:
            body = historian_body(rows)
            namespace["requests"] = OneAnswer(body)
            runs = 1 if rows >= 1_000_000 else repeat
            _, values = Corvane.get_history_value("P", "s,e", 300000, "0")
            assert values.shape == (1, rows)
            native = best_of(runs, lambda: Corvane.get_history_value("P", "s,e", 300000, "0"))
            reference = best_of(runs, lambda: ast.literal_eval(body))
            print(f"{rows:>9} {len(body) / 1e6:>7.1f} {native:>9.4f} {reference:>9.4f} "
                  f"{reference / native:>10.1f}x")
    finally:
        namespace["requests"] = saved


class Timers:
    """Rebinds the namespace's requests.get, json.loads, get_history_value and main with timers."""

    def __init__(self):
        self.seconds = dict.fromkeys(["http", "json", "history", "main"], 0.0)
        self.requests = 0

    def timed(self, key, function):
        def wrapper(*args, **kwargs):
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                self.seconds[key] += time.perf_counter() - start
                if key == "http":
                    self.requests += 1
        return wrapper

    def install(self, namespace):
        real_requests, real_json = namespace["requests"], namespace["json"]
        get, loads = self.timed("http", real_requests.get), self.timed("json", real_json.loads)

        class Requests:
            def __getattr__(self, name):
                return get if name == "get" else getattr(real_requests, name)

        class Json:
            def __getattr__(self, name):
                return loads if name == "loads" else getattr(real_json, name)

        namespace["requests"], namespace["json"] = Requests(), Json()
        namespace["get_history_value"] = self.timed("history", namespace["get_history_value"])
        namespace["main"] = self.timed("main", namespace["main"])


def model_document(inputs):
    model = tf.keras.Sequential([tf.keras.layers.Input(shape=(inputs,)),
                                 tf.keras.layers.Dense(8, activation="tanh"),
                                 tf.keras.layers.Dense(1)])
    rng = np.random.default_rng(1)
    model.set_weights([rng.normal(scale=0.3, size=w.shape) for w in model.get_weights()])

    def record(n):
        return {"data_max_": [100.0] * n, "data_min_": [0.0] * n, "data_range_": [100.0] * n,
                "min_": [0.0] * n, "scale_": [0.01] * n}

    return json.dumps({"weight": [w.tolist() for w in model.get_weights()],
                       "filename": json.loads(model.to_json()), "mms1": record(inputs),
                       "mms2": record(1)})


def bench_end_to_end(points, pieces, repeat):
    rng = np.random.default_rng(2)
    names = [f"P{i:02d}" for i in range(points)]
    hours = 24
    columns = {n: (50 + 20 * rng.standard_normal(hours * 12)).tolist() for n in names}
    time_text = ";".join(f"2026-01-05 {2 * k:02d}:00:00,2026-01-05 {2 * k + 1:02d}:00:00"
                         for k in range(pieces))
    info = {"type": ",".join(["0"] * (points - 1) + ["1"]), "condition": "1",
            "time": time_text, "point": ",".join(names), "dead": ",".join(["0"] * points),
            "limit": ",".join(["1"] * points), "uplow": ";".join(["-1000,1000"] * points),
            "model": model_document(points - 1), "interval": 300000}
    namespace = vars(Corvane)
    print()
    print(f"clean_main, {points} points over {pieces} time pieces of 12 samples; median of",
          repeat, "calls, milliseconds")
    print(f"{'route':>9} {'requests':>9} {'total':>8} {'HTTP':>8} {'parsing':>8} "
          f"{'evaluation':>11} {'rest':>8}")
    with running_platform(make_plant(columns, "2026-01-05 00:00:00", 300000)) as platform:
        saved_config = config._ULO_IP, config._CLEAN_IP
        config._ULO_IP, config._CLEAN_IP = platform.ulo_ip, platform.clean_ip
        try:
            for route in ("cleaning", "history"):
                if route == "history":
                    platform.set_fault("cleaning", "down")
                rows = []
                for _ in range(repeat + 1):  # the first call warms TensorFlow up
                    saved = dict(namespace)
                    timers = Timers()
                    timers.install(namespace)
                    try:
                        start = time.perf_counter()
                        result = Corvane.clean_main(info)
                        total = time.perf_counter() - start
                    finally:
                        namespace.clear()
                        namespace.update(saved)
                    assert result["CleanOrNot"] is (route == "cleaning")
                    s = timers.seconds
                    # Historian answers are read inside get_history_value, around its requests.
                    history_http = s["http"] if route == "history" else 0.0
                    parsing = s["json"] + max(s["history"] - history_http, 0.0)
                    rest = total - s["http"] - parsing - s["main"]
                    rows.append((timers.requests, total, s["http"], parsing, s["main"], rest))
                med = [statistics.median(col) for col in zip(*rows[1:])]
                print(f"{route:>9} {int(med[0]):>9} " + " ".join(
                    f"{v * 1e3:>{w}.1f}" for v, w in zip(med[1:], (8, 8, 8, 11, 8))))
        finally:
            config._ULO_IP, config._CLEAN_IP = saved_config


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", default="1000,100000,1000000")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--points", type=int, default=20)
    parser.add_argument("--pieces", type=int, default=5)
    args = parser.parse_args(argv)
    bench_parsing([int(s) for s in args.sizes.split(",")], args.repeat)
    bench_end_to_end(args.points, args.pieces, args.repeat)


if __name__ == "__main__":
    main()
