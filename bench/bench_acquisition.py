"""Data acquisition figures: reading one historian answer of 1 000, 100 000 and 1 000 000 rows
natively (through get_history_value) against ast.literal_eval of the same text; get_history_value
over a loopback historian against fetching the same body's text alone with Requests; the
cleaning route's model data assembly for 20 and 120 points; how fast Ctrl-C ends long calls; peak
memory for CR LF and quality-flag bodies; and clean_main end to end against the simulated
platform on both routes, split into HTTP, parsing and evaluation."""

import argparse
import ast
import inspect
import json
import pathlib
import statistics
import subprocess
import sys
import textwrap
import time
from functools import partial

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The test deployment, and the helpers the tests share (the package itself is the installed one).
sys.path.insert(0, str(ROOT / "tests" / "deploy"))
sys.path.insert(0, str(ROOT / "tests" / "support"))
import Corvane  # first: it selects the Keras 2 API before TensorFlow loads

import tensorflow as tf

import config
import long_calls
from corvane_kit.platform import make_plant, running_platform
from long_calls import OneAnswer

START_MS = 1_767_571_200_000


def historian_body(rows):
    """[[t, v], ...] with one row per sample, as the historian writes it."""
    return "[" + ", ".join(f"[{START_MS + 300000 * i}, {np.sin(i) * 100:.6f}]" for i in range(rows)) + "]"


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
            reference = best_of(runs, partial(ast.literal_eval, body))
            print(
                f"{rows:>9} {len(body) / 1e6:>7.1f} {native:>9.4f} {reference:>9.4f} "
                f"{reference / native:>10.1f}x"
            )
    finally:
        namespace["requests"] = saved


# -- get_history_value over HTTP against the bare text fetch ---------------------------------------

# A historian in its own process (so its writing does not share this process's interpreter lock):
# on port 9000 of a free loopback address, answering ItemName=R<rows> with that many rows.
HISTORIAN_CHILD = textwrap.dedent("""
    import errno, http.server, random, socketserver, sys, urllib.parse
    import numpy as np
    START_MS = %d
    %s
    bodies = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            rows = int(query["ItemName"][0][1:])
            if rows not in bodies:
                bodies[rows] = historian_body(rows).encode()
            body = bodies[rows]
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

        def server_bind(self):
            socketserver.TCPServer.server_bind(self)

    rng = random.Random()
    for _ in range(64):
        addr = f"127.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(2, 255)}"
        try:
            server = Server((addr, 9000), Handler)
            break
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                raise
    print(addr, flush=True)
    server.timeout = 1.0
    # Ends by itself once the parent closes its end of stdin.
    import threading
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
""")


def historian_child():
    source = inspect.getsource(historian_body)
    return HISTORIAN_CHILD % (START_MS, source)


def bench_fetch_ratio(sizes, repeat):
    print()
    print("get_history_value of one point and one time piece over a loopback historian, against")
    print(
        '"Requests text only" (requests.get(...).text of the same body); best of',
        repeat,
        "(two runs for 1e6), seconds",
    )
    print(f"{'rows':>9} {'MB':>7} {'text only':>10} {'history':>9} {'ratio':>7}")
    child = subprocess.Popen(
        [sys.executable, "-c", historian_child()], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        addr = child.stdout.readline().strip()
        saved = config._ULO_IP
        config._ULO_IP = addr
        requests = vars(Corvane)["requests"]
        url = f"http://{addr}:9000/ulowebapi/ulotime/GetSamplingValueArrayFloat"
        headers = {"Content-Type": "application/json;charset=utf-8"}
        try:
            for rows in sizes:
                params = {
                    "ItemName": f"R{rows}",
                    "StartingTime": "s",
                    "TerminalTime": "e",
                    "SamplingPeriod": 300000,
                }
                body = requests.get(url, headers=headers, params=params).text  # warms the child
                _, values = Corvane.get_history_value(f"R{rows}", "s,e", 300000, "0")
                assert values.shape == (1, rows)
                runs = 2 if rows >= 1_000_000 else repeat
                text_only = best_of(
                    runs, lambda params=params: requests.get(url, headers=headers, params=params).text
                )
                history = best_of(runs, partial(Corvane.get_history_value, f"R{rows}", "s,e", 300000, "0"))
                print(
                    f"{rows:>9} {len(body) / 1e6:>7.1f} {text_only:>10.4f} {history:>9.4f} "
                    f"{history / text_only:>6.2f}x",
                    flush=True,
                )
        finally:
            config._ULO_IP = saved
    finally:
        child.stdin.close()
        child.wait(timeout=10)


# -- the cleaning route's model data assembly -----------------------------------------------------


class Loads:
    """`json` stand-in: the cleaning answer decodes to prepared content, anything else as usual."""

    def __init__(self, content):
        self.content = content

    def loads(self, text):
        return self.content if text == "cleaned" else json.loads(text)


def bench_cleaned_assembly(point_counts, samples, repeat):
    print()
    print(f"clean_main's cleaning route for N points x {samples} samples, no HTTP, the evaluation")
    print(
        "run a stand-in: np.array of the rows, the model data assembly, sampleData; best of",
        repeat,
        "seconds",
    )
    print(f"{'points':>7} {'assembly':>9} {'per point':>10} {'floor':>8}")
    namespace = vars(Corvane)
    rng = np.random.default_rng(3)
    for points in point_counts:
        rows = (50 + 20 * rng.standard_normal((points, samples))).tolist()
        info = {
            "type": ",".join(["0"] * (points - 1) + ["1"]),
            "condition": "1",
            "time": "s,e",
            "point": ",".join(f"P{i}" for i in range(points)),
            "dead": ",".join(["0"] * points),
            "limit": ",".join(["0"] * points),
            "uplow": "",
            "model": '{"weight": [], "filename": {}, "mms1": {}, "mms2": {}}',
            "interval": 300000,
        }
        saved = dict(namespace)
        namespace.update(
            requests=OneAnswer("cleaned"), json=Loads({"ClearData": rows}), main=lambda *args: {}
        )
        try:
            result = Corvane.clean_main(info)
            assert result["CleanOrNot"] is True and len(result["sampleData"]) == points
            took = best_of(repeat, partial(Corvane.clean_main, info))
        finally:
            namespace.clear()
            namespace.update(saved)
        # What any assembly must do at least: the array of the rows and one tolist() of it.
        floor = best_of(repeat, lambda rows=rows: np.array(list(rows)).tolist())
        print(f"{points:>7} {took:>9.4f} {took / points * 1e3:>8.2f}ms {floor:>8.4f}", flush=True)


# -- Ctrl-C during long calls, peak memory of realistic bodies ------------------------------------


def bench_interrupts():
    print()
    print("Ctrl-C (SIGINT) during a long call, sent 0.2 s into it: seconds until the call ends")
    for case, label in (
        ("history body of 200 MB", "get_history_value, 200 MB body, int samples"),
        ("isnumber over an endless iterable", "isnumber over an endless iterable"),
    ):
        word, latency, _ = long_calls.interrupt_latency(case, 0.2, limit=15.0)
        print(f"  {label:<36} {word:<12} {latency:.3f} s", flush=True)


def bench_memory():
    print()
    print("Peak memory growth of get_history_value over one body of a few MB (fresh process each)")
    for case, label in (("crlf", "CR LF line endings"), ("flags", "quality flag 'G' per row")):
        size, grown = long_calls.peak_memory(case)
        print(
            f"  {label:<28} body {size / 1e6:.1f} MB, peak +{grown / 1e6:.1f} MB "
            f"({grown / size:.1f} x the body)",
            flush=True,
        )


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
    model = tf.keras.Sequential(
        [
            tf.keras.layers.Input(shape=(inputs,)),
            tf.keras.layers.Dense(8, activation="tanh"),
            tf.keras.layers.Dense(1),
        ]
    )
    rng = np.random.default_rng(1)
    model.set_weights([rng.normal(scale=0.3, size=w.shape) for w in model.get_weights()])

    def record(n):
        return {
            "data_max_": [100.0] * n,
            "data_min_": [0.0] * n,
            "data_range_": [100.0] * n,
            "min_": [0.0] * n,
            "scale_": [0.01] * n,
        }

    return json.dumps(
        {
            "weight": [w.tolist() for w in model.get_weights()],
            "filename": json.loads(model.to_json()),
            "mms1": record(inputs),
            "mms2": record(1),
        }
    )


def bench_end_to_end(points, pieces, repeat):
    rng = np.random.default_rng(2)
    names = [f"P{i:02d}" for i in range(points)]
    hours = 24
    columns = {n: (50 + 20 * rng.standard_normal(hours * 12)).tolist() for n in names}
    time_text = ";".join(
        f"2026-01-05 {2 * k:02d}:00:00,2026-01-05 {2 * k + 1:02d}:00:00" for k in range(pieces)
    )
    info = {
        "type": ",".join(["0"] * (points - 1) + ["1"]),
        "condition": "1",
        "time": time_text,
        "point": ",".join(names),
        "dead": ",".join(["0"] * points),
        "limit": ",".join(["1"] * points),
        "uplow": ";".join(["-1000,1000"] * points),
        "model": model_document(points - 1),
        "interval": 300000,
    }
    namespace = vars(Corvane)
    print()
    print(
        f"clean_main, {points} points over {pieces} time pieces of 12 samples; median of",
        repeat,
        "calls, milliseconds",
    )
    print(
        f"{'route':>9} {'requests':>9} {'total':>8} {'HTTP':>8} {'parsing':>8} {'evaluation':>11} {'rest':>8}"
    )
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
                med = [statistics.median(col) for col in zip(*rows[1:], strict=True)]
                print(
                    f"{route:>9} {int(med[0]):>9} "
                    + " ".join(f"{v * 1e3:>{w}.1f}" for v, w in zip(med[1:], (8, 8, 8, 11, 8), strict=True))
                )
        finally:
            config._ULO_IP, config._CLEAN_IP = saved_config


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", default="1000,100000,1000000")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--points", type=int, default=20)
    parser.add_argument("--pieces", type=int, default=5)
    parser.add_argument("--assembly-points", default="20,120")
    parser.add_argument("--assembly-samples", type=int, default=20000)
    args = parser.parse_args(argv)
    sizes = [int(s) for s in args.sizes.split(",")]
    bench_parsing(sizes, args.repeat)
    bench_fetch_ratio(sizes, args.repeat)
    bench_cleaned_assembly(
        [int(p) for p in args.assembly_points.split(",")], args.assembly_samples, args.repeat
    )
    bench_interrupts()
    bench_memory()
    bench_end_to_end(args.points, args.pieces, args.repeat)


if __name__ == "__main__":
    main()
