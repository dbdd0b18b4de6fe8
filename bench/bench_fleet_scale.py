"""A fleet at plant scale: what a window costs in a batch task against its own work, what a window
costs seen from the command line, and a large fleet on local clusters of several sizes.

    python bench/bench_fleet_scale.py task  [--repeat 40] [--batch 32] [--sweep 1,4,...,128]
    python bench/bench_fleet_scale.py cli   [--sensors 20] [--workers 4]
    python bench/bench_fleet_scale.py scale [--sensors 1000] [--days 30] [--workers 1,4,8,13]
                                            [--platforms 4]
    python bench/bench_fleet_scale.py start
    python bench/bench_fleet_scale.py plan  [--seconds 20] [--plan-workers 4]

task: one TEP window (2 h, cleaning route) in this process: its two HTTP requests, the native
  forward pass of the same rows, the batch route at batch 1 and at --batch (per window), and the
  TensorFlow route's one-window task (clean_main with the data checks), medians of interleaved
  repetitions.
cli: `corvane-kit monitor` on a 1-day and a 4-day span of a TEP fleet; the marginal cost of a
  window (4-day run less the 1-day run, over the extra windows) times the workers, over clean_main
  alone in a warm process.
scale: a fleet of TEP sensors over a span of days of a plant that the platform, in --platforms
  processes of its own on one address, serves (the kinetics-drift record repeated in time):
  windows/s, speed-up and the client's peak memory at each cluster size, and the time a year of
  10 000 sensors would take.
start: a worker process's start-up and memory with the native route and with TensorFlow.
plan: plans of 10^3 to 10^6 windows, each stopped (as by SIGTERM) after --seconds: the client's
  peak memory and how long the stop took.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
HOUR = 3_600_000


@contextlib.contextmanager
def peak_rss(every: float):
    """This process's peak resident memory while the block runs: a one-item list, in bytes."""
    import psutil

    me = psutil.Process()
    peak, done = [me.memory_info().rss], threading.Event()

    def watch():
        while not done.wait(every):
            peak[0] = max(peak[0], me.memory_info().rss)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        yield peak
    finally:
        done.set()
        watcher.join()


def tep_sensors():
    from corvane_kit import tep

    return tep.soft_sensors()


def fleet_text(platform: str, sensors: int, start: int, baseline_hours=(12, 48), normal=False) -> str:
    from corvane_kit.vocabulary import format_time

    blocks = []
    for i, s in enumerate(tep_sensors() * (sensors // 3 + 1)):
        if i == sensors:
            break
        blocks.append(
            f'[[sensor]]\nname = "s{i:05d}"\nmodel = "package:tep/{s.document_path.name}"\n'
            f"points = {json.dumps(list(s.points))}\ntypes = [{', '.join(s.type_codes)}]\n"
        )
    return (
        f'[platform]\n{platform}\n\n[defaults]\nwindow = "2h"\nstep = "2h"\n'
        f'baseline = ["{format_time(start + baseline_hours[0] * HOUR)}", '
        f'"{format_time(start + baseline_hours[1] * HOUR)}"]\n'
        f'interval = 180000\ncondition = "()"\n\n' + "\n".join(blocks)
    )


def record_start() -> int:
    from corvane_kit import tep

    return min(p.start_ms for p in tep.shipped_record("kinetics_drift"))


def median_ms(values) -> float:
    return statistics.median(values) * 1e3


# --- task ------------------------------------------------------------------------------------


def bench_task(args) -> None:
    from corvane_kit.monitor import batch, fetch
    from corvane_kit.monitor.fleet import parse_fleet
    from corvane_kit.monitor.health import input_models
    from corvane_kit.monitor.worker import evaluate_window, process_corvane
    from corvane_kit.platform import SimulatedPlatform

    start = record_start()
    fleet = parse_fleet(fleet_text('plant = "tep:kinetics_drift"', 1, start))
    s = fleet.sensors[0]
    spans = s.windows(start + 48 * HOUR, start + 20 * 24 * HOUR)
    settings = {k: v for k, v in s.request(0, 0).items() if k != "time"}
    fp = batch.fingerprint(s.model_text)
    types = settings["type"].split(",")
    output = s.output
    with SimulatedPlatform(tiled_plant(21)) as platform:
        cfg = platform.config_values()
        addr = (cfg["_ULO_IP"], cfg["_CLEAN_IP"], 5.0, 60.0)
        http = fetch.http_client(5.0, 60.0)
        ev = batch.evaluator(fp, s.model_text)
        process_corvane(*addr)
        n = max(1, min(args.batch, len(spans)))
        times = {k: [] for k in ("http", "forward", "batch1", f"batch{n}", "tensorflow")}
        for r in range(args.repeat):
            a, b = spans[r % len(spans)]
            t = time.perf_counter()
            h = fetch.BatchHistory(http, addr[0], [(a, b)], settings["interval"])
            h.window_data([output], 0)
            m = fetch.cleaned_windows(http, addr[1], settings, [(a, b)])[0]
            times["http"].append(time.perf_counter() - t)
            rows = m.tolist()
            x = [rows[i] for i, c in enumerate(types) if c == "0"]
            y = [rows[i] for i, c in enumerate(types) if c == "1"]
            import numpy as np

            x, y = np.array(x).T, np.array(y).T
            t = time.perf_counter()
            ev.evaluate(x, y)
            times["forward"].append(time.perf_counter() - t)
            t = time.perf_counter()
            batch.evaluate_spans(s.model_text, fp, settings, [(a, b)], addr, None)
            times["batch1"].append(time.perf_counter() - t)
            k = r % max(1, len(spans) - n + 1)
            t = time.perf_counter()
            batch.evaluate_spans(s.model_text, fp, settings, spans[k : k + n], addr, None)
            times[f"batch{n}"].append((time.perf_counter() - t) / n)
            t = time.perf_counter()
            evaluate_window(s.model_text, s.request(a, b), addr)
            times["tensorflow"].append(time.perf_counter() - t)
        inputs = input_models([s], addr)[s.name]
        sweep = {}
        for size in [int(v) for v in args.sweep.split(",")] if args.sweep else []:
            took = []
            for r in range(5):
                k = (r * size) % max(1, len(spans) - size)
                t = time.perf_counter()
                batch.evaluate_spans(s.model_text, fp, settings, spans[k : k + size], addr, inputs)
                took.append((time.perf_counter() - t) / size)
            sweep[size] = median_ms(took)
    med = {k: median_ms(v) for k, v in times.items()}
    own = med["http"] + med["forward"]
    print(f"one TEP window (2 h, cleaning route), medians of {args.repeat} interleaved repetitions:")
    for k, v in med.items():
        print(f"  {k:>12}: {v:8.3f} ms")
    print(f"  batch 1 / (HTTP + forward pass)        = {med['batch1'] / own:6.2f}  (goal <= 2.0)")
    print(
        f"  batch {n} per window / TensorFlow task   = {med[f'batch{n}'] / med['tensorflow']:6.4f}"
        "  (goal <= 0.1)"
    )
    if sweep:
        print(
            "per-window cost by batch size (with the input figures), ms: "
            + ", ".join(f"{k}: {v:.2f}" for k, v in sweep.items())
        )


# --- cli -------------------------------------------------------------------------------------


def bench_cli(args) -> None:
    from corvane_kit.monitor.fleet import parse_fleet
    from corvane_kit.monitor.plants import load_plant
    from corvane_kit.monitor.worker import process_corvane
    from corvane_kit.platform import SimulatedPlatform
    from corvane_kit.vocabulary import format_time

    start = record_start()
    text = fleet_text('plant = "tep:kinetics_drift"', args.sensors, start)
    runs = {}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "fleet.toml")
        with open(path, "w") as fh:
            fh.write(text)
        for days in (1, 4):
            out = os.path.join(tmp, f"out{days}")
            t0, t1 = start + 48 * HOUR - 24 * HOUR * (days - 1), start + 72 * HOUR
            t0 = max(t0, start)
            t1 = t0 + days * 24 * HOUR
            command = [
                sys.executable,
                "-m",
                "corvane_kit",
                "monitor",
                path,
                "--from",
                format_time(t0),
                "--to",
                format_time(t1),
                "--out",
                out,
                "--workers",
                str(args.workers),
            ]
            t = time.perf_counter()
            done = subprocess.run(command, capture_output=True, text=True)
            seconds = time.perf_counter() - t
            with open(os.path.join(out, "windows.csv")) as f:
                rows = sum(1 for _ in f) - 1
            runs[days] = (seconds, rows)
            print(f"  {days}-day run: {rows} windows in {seconds:.1f} s (exit {done.returncode})")
    fleet = parse_fleet(text)
    s = fleet.sensors[0]
    with SimulatedPlatform(load_plant("tep:kinetics_drift")) as platform:
        cfg = platform.config_values()
        corvane = process_corvane(cfg["_ULO_IP"], cfg["_CLEAN_IP"], 5.0, 60.0)
        spans = s.windows(start + 48 * HOUR, start + 94 * HOUR)
        corvane.clean_main({**s.request(*spans[0]), "model": s.model_text})
        took = []
        for a, b in spans[:20]:
            t = time.perf_counter()
            corvane.clean_main({**s.request(a, b), "model": s.model_text})
            took.append(time.perf_counter() - t)
    clean = statistics.median(took)
    extra = runs[4][1] - runs[1][1]
    marginal = (runs[4][0] - runs[1][0]) / extra
    print(
        f"  marginal cost {marginal * 1e3:.2f} ms a window x {args.workers} workers = "
        f"{marginal * args.workers * 1e3:.1f} ms; clean_main alone (warm) {clean * 1e3:.1f} ms; "
        f"ratio {marginal * args.workers / clean:.3f} (goal <= 0.15)"
    )


# --- scale -----------------------------------------------------------------------------------


def tiled_plant(days: float):
    """The kinetics-drift record repeated in time to `days` days."""
    import numpy as np

    from corvane_kit import tep
    from corvane_kit.platform import PlantData

    record = tep.shipped_record("kinetics_drift")
    start = min(p.start_ms for p in record)
    columns = {}
    for p in record:
        n = int(days * 86_400_000 // p.period_ms)
        columns[p.name] = np.tile(p.values, -(-n // len(p.values)))[:n]
    return PlantData.from_arrays(columns, start=start, period_ms=record[record.names[0]].period_ms)


PLATFORM_SCRIPT = """
import json, sys, threading
sys.path.insert(0, sys.argv[2])
from bench_fleet_scale import tiled_plant
from corvane_kit.platform import SimulatedPlatform
host, port = (sys.argv[3], int(sys.argv[4])) if len(sys.argv) > 3 else (None, 0)
p = SimulatedPlatform(tiled_plant(float(sys.argv[1])), host, cleaning_port=port,
                      reuse_port=True).start()
print(json.dumps({**p.config_values(), "host": p.host, "port": p.cleaning_port}), flush=True)
threading.Event().wait()
"""


def start_platforms(procs: list, count: int, days: float) -> dict:
    """`count` platform processes (appended to `procs`) on the same addresses, the system spreading
    the connections over them as a load balancer in front of a replicated service would; the
    first one's configuration."""
    here = os.path.dirname(os.path.abspath(__file__))
    cfg = None
    for _ in range(count):
        extra = [cfg["host"], str(cfg["port"])] if cfg else []
        proc = subprocess.Popen(
            [sys.executable, "-c", PLATFORM_SCRIPT, str(days), here, *extra],
            stdout=subprocess.PIPE,
            text=True,
        )
        procs.append(proc)
        cfg = cfg or json.loads(proc.stdout.readline())
        if extra:
            proc.stdout.readline()
    return cfg


def bench_scale(args) -> None:
    import psutil

    from corvane_kit.monitor.engine import dask_client, monitor
    from corvane_kit.monitor.fleet import parse_fleet

    start = record_start()
    platforms = []
    try:
        cfg = start_platforms(platforms, args.platforms, args.days)
        text = fleet_text(
            f'ulo_ip = "{cfg["_ULO_IP"]}"\nclean_ip = "{cfg["_CLEAN_IP"]}"', args.sensors, start
        )
        fleet = parse_fleet(text)
        t0, t1 = start, start + int(args.days * 24) * HOUR
        planned = fleet.check_plan(t0, t1)
        print(
            f"fleet: {args.sensors} TEP sensors x {args.days:g} days of 2-hour windows = "
            f"{planned} windows; batch {args.batch}; platform: {args.platforms} process(es) of "
            f"its own; {len(os.sched_getaffinity(0))} cores"
        )
        print(
            f"{'workers':>8} {'run s':>8} {'windows/s':>10} {'speed-up':>9} {'failed':>7} "
            f"{'client peak MB':>15} {'client CPU':>11} {'platform CPU':>13} "
            f"{'year of 10k sensors':>20}"
        )
        served = [psutil.Process(p.pid) for p in platforms]

        def cpu(p):
            if isinstance(p, list):
                return sum(cpu(q) for q in p)
            t = p.cpu_times()
            return t.user + t.system

        base = None
        me = psutil.Process()
        for n in [int(w) for w in args.workers.split(",")]:
            with (
                tempfile.TemporaryDirectory() as out,
                dask_client(workers=n) as client,
                open(os.devnull, "w") as devnull,
            ):
                cpu0 = (cpu(me), cpu(served))
                with peak_rss(0.2) as peak:
                    summary = monitor(
                        fleet,
                        t0,
                        t1,
                        out,
                        client=client,
                        report=False,
                        progress_stream=devnull,
                        addresses=(cfg["_ULO_IP"], cfg["_CLEAN_IP"], 5.0, 60.0),
                        batch_size=args.batch,
                    )
                busy = [(cpu(p) - c0) / summary.seconds for p, c0 in zip((me, served), cpu0, strict=True)]
                rate = summary.run / summary.seconds
                base = base or (rate if n == 1 else None)
                year = 10_000 * 365 * 12 / rate
                print(
                    f"{n:>8} {summary.seconds:8.1f} {rate:10.0f} "
                    f"{rate / base if base else float('nan'):9.2f} {summary.failed:>7} "
                    f"{peak[0] / 1e6:15.0f} {busy[0]:10.0%} {busy[1]:12.0%} "
                    f"{year / 3600:17.1f} h",
                    flush=True,
                )
    finally:
        for p in platforms:
            p.kill()


# --- plan ----------------------------------------------------------------------------------


def bench_plan(args) -> None:
    """Plans of 10^3 to 10^6 windows (a debutanizer fleet over growing spans, most windows past
    the record: no-data, quick), each run for --seconds, then stopped as by SIGTERM: the client's
    peak memory and how long the stop took."""
    import signal

    from corvane_kit.monitor.engine import dask_client, monitor
    from corvane_kit.monitor.fleet import parse_fleet
    from corvane_kit.platform import parse_time

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
    from monitor_helpers import fleet_text as debutanizer_fleet
    from monitor_helpers import sensor_block

    fleet = parse_fleet(debutanizer_fleet(*[sensor_block(f"s{i}") for i in range(10)]))
    t0 = parse_time("2026-01-05 04:00:00")
    print(f"{'planned':>10} {'run s':>6} {'stored':>8} {'client peak MB':>15} {'stop took s':>12}")
    with dask_client(workers=args.plan_workers) as client:
        for planned in (1_000, 10_000, 100_000, 1_000_000):
            t1 = t0 + planned // 10 * 4 * HOUR
            with tempfile.TemporaryDirectory() as out, open(os.devnull, "w") as devnull:
                began, asked = time.perf_counter(), [None]

                def stop(began=began, asked=asked):
                    if asked[0] is None and time.perf_counter() - began > args.seconds:
                        asked[0] = time.perf_counter()
                    return signal.SIGTERM if asked[0] is not None else None

                with peak_rss(0.1) as peak:
                    summary = monitor(
                        fleet,
                        t0,
                        t1,
                        out,
                        client=client,
                        report=False,
                        stop=stop,
                        progress_stream=devnull,
                    )
                    ended = time.perf_counter()
                took = ended - asked[0] if asked[0] is not None else float("nan")
                print(
                    f"{summary.planned:>10} {ended - began:6.1f} {summary.run:>8} "
                    f"{peak[0] / 1e6:15.0f} {took:12.2f}",
                    flush=True,
                )


# --- start -----------------------------------------------------------------------------------

START_SCRIPT = """
import os, resource, sys, time
t = time.perf_counter()
route = sys.argv[1]
from corvane_kit.monitor import worker
if route == "native":
    from corvane_kit.monitor import batch
    from corvane_kit import tep
    s = tep.soft_sensors()[0]
    batch.evaluator("x", s.document_path.read_text())
else:
    worker.process_corvane("127.0.0.1", "127.0.0.1:1", 5.0, 60.0)
print(time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
      "tensorflow" in sys.modules)
"""


def bench_start(args) -> None:
    print("a worker process: importing what its windows need (native: and building one TEP network)")
    for route in ("tensorflow", "native"):
        got = []
        for _ in range(args.repeat_start):
            out = subprocess.run(
                [sys.executable, "-c", START_SCRIPT, route],
                capture_output=True,
                text=True,
                env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3"},
            )
            seconds, rss, tf = out.stdout.split()[-3:]
            got.append((float(seconds), int(rss)))
        print(
            f"  {route:>10}: start-up {statistics.median(g[0] for g in got):6.2f} s, peak "
            f"{statistics.median(g[1] for g in got) / 1e6:6.0f} MB, TensorFlow imported: {tf}"
        )


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", choices=("task", "cli", "scale", "start", "plan"))
    ap.add_argument("--seconds", type=float, default=20.0, help="plan: run time before the stop")
    ap.add_argument("--plan-workers", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=40)
    ap.add_argument("--repeat-start", type=int, default=3)
    from corvane_kit.monitor.bounds import DEFAULT_BATCH

    ap.add_argument(
        "--batch", type=int, default=DEFAULT_BATCH, help="windows per task (default: the monitor's)"
    )
    ap.add_argument("--sweep", default="1,4,8,16,32,64,128", help="batch sizes to time (task)")
    ap.add_argument("--sensors", type=int, default=None)
    ap.add_argument("--days", type=float, default=30)
    ap.add_argument("--workers", default=None)
    ap.add_argument("--platforms", type=int, default=4, help="scale: platform processes")
    args = ap.parse_args(argv)
    if args.what == "task":
        bench_task(args)
    elif args.what == "cli":
        args.sensors = args.sensors or 20
        args.workers = int(args.workers or 4)
        bench_cli(args)
    elif args.what == "scale":
        args.sensors = args.sensors or 1000
        args.workers = args.workers or "1,4,8,13"
        bench_scale(args)
    elif args.what == "plan":
        bench_plan(args)
    else:
        bench_start(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
