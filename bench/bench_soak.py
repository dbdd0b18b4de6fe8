"""Fleet monitor soak: many runs in a row of the scaling fleet on local clusters of several sizes,
a worker killed at a random moment in a share of them; prints per size the stalls, failed, lost
and duplicated windows (goal: all zero), the run time against the ideal (windows x the time of one
window's work in a warm process / workers; goal: within 1.2) and Dask's own cost per window.

    python bench/bench_soak.py [--runs 50] [--sizes 1,4,8,13] [--sensors 40] [--windows 48]
                               [--kill-share 0.5] [--plant tep|debutanizer] [--seed 1]

Each size's cluster is started once and every worker warmed up; the runs then follow one another
on it, each into a fresh folder, as a long-lived deployment runs them. A stall is a run that the
monitor's own bounds had to end (RunAborted) or that took more than --stall-factor times the
ideal. Check `free -g` before 8 or 13 workers: each worker holds about 1 GB.
"""
from __future__ import annotations

import argparse
import os
import random
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
sys.path.insert(0, str(Path(__file__).resolve().parent))


def warm_window_seconds(fleet, span, addresses, count: int) -> tuple[float, float]:
    """Mean seconds of clean_main alone, and of a window's whole task (clean_main, figures,
    Keras state dropped, collection), over `count` windows in this already warm process."""
    from corvane_kit.monitor.worker import _STATE, evaluate_window, process_corvane

    windows = [(s, a, b) for s in fleet.sensors for a, b in s.windows(*span)][:count + 5]
    corvane = process_corvane(*addresses)
    for s, a, b in windows[:5]:
        evaluate_window(s.model_text, s.request(a, b), addresses)
    calls, tasks = [], []
    for s, a, b in windows[5:]:
        t = time.perf_counter()
        corvane.clean_main({**s.request(a, b), "model": s.model_text})
        calls.append(time.perf_counter() - t)
        _STATE["tf"].keras.backend.clear_session()
        t = time.perf_counter()
        evaluate_window(s.model_text, s.request(a, b), addresses)
        tasks.append(time.perf_counter() - t)
    return statistics.mean(calls), statistics.mean(tasks)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=50, help="runs per cluster size")
    ap.add_argument("--sizes", default="1,4,8,13", help="cluster sizes, comma separated")
    ap.add_argument("--plant", choices=("tep", "debutanizer"), default="tep")
    ap.add_argument("--sensors", type=int, default=40)
    ap.add_argument("--windows", type=int, default=48, help="windows per sensor")
    ap.add_argument("--kill-share", type=float, default=0.5, help="share of runs with a worker killed")
    ap.add_argument("--stall-factor", type=float, default=5.0)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv)

    from bench_monitor import fleet_text
    from corvane_kit.monitor.engine import (RunAborted, dask_client, monitor, platform_addresses,
                                            warm_up_workers)
    from corvane_kit.monitor.fleet import parse_fleet
    from corvane_kit.platform import parse_time

    rng = random.Random(args.seed)
    text, t0, t1 = fleet_text(args.plant, args.sensors, args.windows)
    fleet = parse_fleet(text)
    t0, t1 = parse_time(t0), parse_time(t1)
    # The baseline's windows are always evaluated: a short span plans more than sensors x windows.
    n_windows = sum(len(s.windows(t0, t1)) for s in fleet.sensors)
    sizes = [int(w) for w in args.sizes.split(",")]
    devnull = open(os.devnull, "w")
    with platform_addresses(fleet) as addresses:
        call_s, task_s = warm_window_seconds(fleet, (t0, t1), addresses, 60)
        print(f"fleet: {args.sensors} sensors x {args.windows} windows on {args.plant} "
              f"({n_windows} windows per run), {args.runs} run(s) per size, a worker killed in "
              f"{args.kill_share:.0%} of them")
        print(f"warm process: clean_main {call_s * 1000:.1f} ms, whole window task "
              f"{task_s * 1000:.1f} ms")
        print(f"{'workers':>7} {'runs':>5} {'killed':>6} {'stalls':>6} {'failed':>6} {'lost':>5} "
              f"{'dupl.':>5} {'run s':>7} {'win/s':>7} {'ideal s':>7} {'ratio':>6} "
              f"{'no-kill ratio':>13} {'dask ms/win':>11}")
        for n in sizes:
            ideal = n_windows * task_s / n
            stalls = failed = lost = dupes = killed = 0
            times, calm = [], []
            with dask_client(workers=n) as client:
                warm_up_workers(client, addresses)
                for r in range(args.runs):
                    kill_at = (rng.randrange(n_windows // 10, n_windows * 6 // 10)
                               if rng.random() < args.kill_share else None)
                    pids = sorted(set(client.run(os.getpid).values()))
                    seen: dict = {}

                    def on_row(row, pids=pids, kill_at=kill_at, seen=seen):
                        key = (row["sensor"], row["start"])
                        seen[key] = seen.get(key, 0) + 1
                        if len(seen) == kill_at:
                            try:
                                os.kill(rng.choice(pids), signal.SIGKILL)
                            except ProcessLookupError:
                                pass
                    killed += kill_at is not None
                    with tempfile.TemporaryDirectory(prefix="corvane-soak-") as out:
                        started = time.perf_counter()
                        try:
                            summary = monitor(fleet, t0, t1, out, client=client, report=False,
                                              progress_stream=devnull, addresses=addresses,
                                              on_row=on_row)
                        except RunAborted as e:
                            stalls += 1
                            print(f"  run {r + 1}: stopped: {e}", flush=True)
                            continue
                        took = time.perf_counter() - started
                    times.append(took)
                    if kill_at is None:
                        calm.append(took)
                    stalls += took > args.stall_factor * ideal
                    failed += summary.failed
                    lost += n_windows - len(seen)
                    dupes += sum(c - 1 for c in seen.values())
                    if kill_at is not None:
                        # A replacement worker warms up before the next run's clock starts.
                        warm_up_workers(client, addresses)
            mean = statistics.mean(times) if times else float("nan")
            # Runs with a kill pay for a replacement worker's TensorFlow import; Dask's own cost
            # per window is taken from the others (all runs when every one had a kill).
            base = statistics.mean(calm) if calm else mean
            dask_ms = (base * n / n_windows - task_s) * 1000
            print(f"{n:>7} {args.runs:>5} {killed:>6} {stalls:>6} {failed:>6} {lost:>5} {dupes:>5} "
                  f"{mean:7.1f} {n_windows / mean:7.2f} {ideal:7.1f} {mean / ideal:6.2f} "
                  f"{(base / ideal if calm else float('nan')):13.2f} {dask_ms:11.1f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
