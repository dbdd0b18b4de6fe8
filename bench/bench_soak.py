"""Fleet monitor soak: many runs in a row of the scaling fleet on local clusters of several sizes,
a worker killed at a random moment in a share of them; prints per size the stalls, failed, lost
and duplicated windows (goal: all zero), the run time against the ideal (windows x the time of one
window's work in a warm process / workers; goal: within 1.2) and Dask's own cost per window; and,
apart from Dask, the run time against windows x clean_main as n plain processes calling it at
once measure it / n ("vs at once"): what the machine itself gives n workers.

    python bench/bench_soak.py [--runs 50] [--sizes 1,4,8,13] [--sensors 40] [--windows 48]
                               [--kill-share 0.5] [--plant tep|debutanizer] [--seed 1]
                               [--series 1] [--out DIR]

Each size's runs are done by --series independent series side by side (each a process of its own
with its own platform, cluster and folders; the runs split between them), so that a small cluster's
slow runs fit in less time: report such figures as "K series of R runs side by side". In a series
the cluster is started once and every worker warmed up; the runs then follow one another on it,
each into a fresh folder, as a long-lived deployment runs them.

A run is checked from the rows of its store: a lost window is a planned one without a row, a
duplicate a second row (or a second stored row seen by the run's callback). A stall is a run that
the monitor's own bounds had to end (RunAborted, "ended") or that took more than --stall-factor
times the ideal ("slow"; kept for a look at its logs and the machine's load). Every run prints
one line as it ends (the 1-minute load average with it, this benchmark's own workers included)
and adds a record to DIR/series-*/records.jsonl; a run with a fault keeps its folder
(windows.csv, monitor.log with any stack dump) and the series keeps workers.log. SIGINT or
SIGTERM stops the series and prints the summary of the runs done. Check `free -g` first: each
worker holds about 1 GB. The simulated platform runs in a process of its own (--platform process,
as a plant's services do), or in the series' process beside the cluster's scheduler (embedded).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
sys.path.insert(0, str(Path(__file__).resolve().parent))

PROG = "bench_soak"
WORKER_GB = 0.9  # a worker's peak resident memory on the scaling fleet


def _warmed(fleet, span, addresses, count: int):
    """This process's module, warmed on five windows, and the next `count` windows to time."""
    from corvane_kit.monitor.worker import evaluate_window, process_corvane

    windows = [(s, a, b) for s in fleet.sensors for a, b in s.windows(*span)][: count + 5]
    corvane = process_corvane(*addresses)
    for s, a, b in windows[:5]:
        evaluate_window(s.model_text, s.request(a, b), addresses)
    return corvane, windows[5:]


def warm_window_seconds(fleet, span, addresses, count: int) -> tuple[float, float]:
    """Mean seconds of clean_main alone, and of a window's whole task (clean_main, figures,
    Keras state dropped, collection), over `count` windows in this already warm process."""
    from corvane_kit.monitor.worker import _STATE, evaluate_window

    corvane, windows = _warmed(fleet, span, addresses, count)
    calls, tasks = [], []
    for s, a, b in windows:
        t = time.perf_counter()
        corvane.clean_main({**s.request(a, b), "model": s.model_text})
        calls.append(time.perf_counter() - t)
        _STATE["tf"].keras.backend.clear_session()
        t = time.perf_counter()
        evaluate_window(s.model_text, s.request(a, b), addresses)
        tasks.append(time.perf_counter() - t)
    return statistics.mean(calls), statistics.mean(tasks)


def _serve_platform(plant: str, conn) -> None:
    """The embedded platform in a process of its own, until the series says stop."""
    from corvane_kit.monitor.plants import load_plant
    from corvane_kit.platform import SimulatedPlatform

    with SimulatedPlatform(load_plant(plant)) as platform:
        conn.send(platform.config_values())
        conn.recv()


@contextlib.contextmanager
def platform_in_process(fleet):
    """The fleet's simulated platform served by a process of its own, as a plant's historian and
    cleaning service are: in the monitor's process its HTTP threads share one interpreter lock
    with the local cluster's scheduler, which at 13 workers is what the run waits for."""
    import multiprocessing

    ctx = multiprocessing.get_context("spawn")
    mine, theirs = ctx.Pipe()
    proc = ctx.Process(target=_serve_platform, args=(fleet.platform.plant, theirs), daemon=True)
    proc.start()
    try:
        if not mine.poll(120):
            raise RuntimeError("the platform process did not start within 120 s")
        cfg = mine.recv()
        yield (cfg["_ULO_IP"], cfg["_CLEAN_IP"], fleet.platform.connect_timeout, fleet.platform.read_timeout)
    finally:
        with contextlib.suppress(OSError):
            mine.send("stop")
        proc.join(10)
        if proc.is_alive():
            proc.kill()
            proc.join()


def _contended_calls(text, span, addresses, count, barrier, results) -> None:
    """One of `n` plain processes (no Dask) timing clean_main at once: see contended_call_seconds."""
    from corvane_kit.monitor.fleet import parse_fleet

    corvane, windows = _warmed(parse_fleet(text), span, addresses, count)
    barrier.wait()
    calls = []
    for s, a, b in windows:
        t = time.perf_counter()
        corvane.clean_main({**s.request(a, b), "model": s.model_text})
        calls.append(time.perf_counter() - t)
    results.put(statistics.mean(calls))


def contended_call_seconds(text, span, addresses, n: int, count: int) -> float:
    """Mean seconds of clean_main when `n` warm processes without Dask call it at once against
    the same platform: what the machine itself gives n workers (shared cores, caches, memory
    bandwidth, the platform's one process), apart from anything the cluster adds."""
    import multiprocessing

    ctx = multiprocessing.get_context("spawn")
    barrier, results = ctx.Barrier(n), ctx.Queue()
    procs = [
        ctx.Process(target=_contended_calls, args=(text, span, addresses, count, barrier, results))
        for _ in range(n)
    ]
    for p in procs:
        p.start()
    got = [results.get(timeout=600) for _ in procs]
    for p in procs:
        p.join()
    return statistics.mean(got)


def check_rows(path: Path, planned: set, seen: dict) -> dict:
    """Failed, lost and duplicated windows of one run, from the rows it stored."""
    from corvane_kit.monitor.store import StoreReader

    # The store, not windows.csv: an aborted run's rows are stored but not assessed.
    with StoreReader(path.parent) as reader:
        rows = list(reader.rows())
    keys = [(r["sensor"], r["start"]) for r in rows]
    return {
        "rows": len(rows),
        "failed": sum(r["status"] == "failed" for r in rows),
        "lost": len(planned - set(keys)),
        "dupl": (len(keys) - len(set(keys))) + sum(c - 1 for c in seen.values()),
    }


def series(args) -> int:
    """One series: its own platform and cluster, args.runs runs in a row, a record per run."""
    from bench_monitor import fleet_text
    from corvane_kit.monitor.engine import Stopped, dask_client, platform_addresses
    from corvane_kit.monitor.fleet import parse_fleet
    from corvane_kit.platform import parse_time
    from corvane_kit.vocabulary import format_time

    folder = Path(args.series_dir)
    records = open(folder / "records.jsonl", "a", encoding="utf-8")  # noqa: SIM115 (appended to for the whole soak)
    asked: list[int] = []
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, lambda num, _frame: asked.append(num))

    def stop():
        return asked[0] if asked else None

    def record(rec: dict) -> None:
        records.write(json.dumps(rec) + "\n")
        records.flush()

    n = int(args.sizes)
    tag = f"[{n}w {folder.name}]"
    text, t0, t1 = fleet_text(args.plant, args.sensors, args.windows)
    fleet = parse_fleet(text)
    t0, t1 = parse_time(t0), parse_time(t1)
    planned = {(s.name, format_time(a)) for s in fleet.sensors for a, _ in s.windows(t0, t1)}
    serving = platform_in_process(fleet) if args.platform == "process" else platform_addresses(fleet)
    with serving as addresses:
        load_before = os.getloadavg()[0]
        call_s, task_s = warm_window_seconds(fleet, (t0, t1), addresses, 60)
        ideal = len(planned) * task_s / n
        # Series side by side each time their own n processes at once, beside one another.
        parallel_s = (
            contended_call_seconds(text, (t0, t1), addresses, n, 60) if n > 1 and args.contention else None
        )
        record(
            {
                "kind": "meta",
                "size": n,
                "windows": len(planned),
                "call_s": call_s,
                "task_s": task_s,
                "load_before": load_before,
                "parallel_call_s": parallel_s,
                "platform": args.platform,
            }
        )
        print(
            f"  {tag} warm process: clean_main {call_s * 1000:.1f} ms, whole window task "
            f"{task_s * 1000:.1f} ms"
            + (f"; clean_main in {n} processes at once {parallel_s * 1000:.1f} ms" if parallel_s else "")
            + f"; load {load_before:.1f} before the cluster",
            flush=True,
        )
        try:
            with dask_client(workers=n, log_path=folder / "workers.log", stop=stop) as client:
                run_series(
                    args, client, addresses, fleet, (t0, t1), planned, ideal, stop, record, tag, folder
                )
        except Stopped:
            pass  # a signal during the cluster's start: no run to count
    records.close()
    return 0


def run_series(args, client, addresses, fleet, span, planned, ideal, stop, record, tag, folder):
    """The runs of a series on its warm cluster, one record each; ends early on a signal."""
    from corvane_kit.monitor.engine import RunAborted, _wait_for, monitor, warm_up_workers

    n = int(args.sizes)
    t0, t1 = span
    n_windows = len(planned)
    rng = random.Random(args.seed)
    devnull = open(os.devnull, "w")  # noqa: SIM115 (the sink of every run of the soak)
    warm_up_workers(client, addresses)
    for r in range(args.runs):
        if stop():
            break
        kill_at = (
            rng.randrange(n_windows // 10, n_windows * 6 // 10) if rng.random() < args.kill_share else None
        )
        pids = sorted(set(client.run(os.getpid).values()))
        seen: dict = {}

        def on_row(row, pids=pids, kill_at=kill_at, seen=seen):
            key = (row["sensor"], row["start"])
            seen[key] = seen.get(key, 0) + 1
            if len(seen) == kill_at:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(rng.choice(pids), signal.SIGKILL)

        out = folder / f"run-{r + 1:03d}"
        out.mkdir()
        load_start = os.getloadavg()[0]
        started = time.perf_counter()
        aborted = None
        try:
            summary = monitor(
                fleet,
                t0,
                t1,
                out,
                client=client,
                report=False,
                progress_stream=devnull,
                addresses=addresses,
                on_row=on_row,
                stop=stop,
                log_path=out / "monitor.log",
            )
        except RunAborted as e:
            aborted = str(e)
        took = time.perf_counter() - started
        if aborted is None and summary.stopped:
            print(f"  {tag} run {r + 1}: stopped by a signal, not counted", flush=True)
            shutil.rmtree(out)
            break
        rec = {
            "kind": "run",
            "size": n,
            "run": r + 1,
            "killed": kill_at is not None,
            "kill_at": kill_at,
            "seconds": took,
            "aborted": aborted,
            "load_start": load_start,
            "load": os.getloadavg()[0],
            **check_rows(out / "windows.csv", planned, seen),
        }
        rec["stall"] = aborted is not None or took > args.stall_factor * ideal
        fault = rec["stall"] or rec["failed"] or rec["lost"] or rec["dupl"]
        rec["kept"] = str(out) if fault else None
        record(rec)
        print(
            f"  {tag} run {r + 1}/{args.runs}: "
            f"{'killed at ' + str(kill_at) if kill_at is not None else 'no kill'}, "
            f"{took:.1f} s, failed {rec['failed']} lost {rec['lost']} dupl. {rec['dupl']}"
            f"{' STALL' if rec['stall'] else ''}{' (' + aborted + ')' if aborted else ''}, "
            f"load {rec['load']:.1f}{', kept ' + str(out) if fault else ''}",
            flush=True,
        )
        if not fault:
            shutil.rmtree(out)
        if kill_at is not None and not stop():
            # A replacement worker joins and warms up before the next run's clock starts.
            _wait_for(lambda: len(client.scheduler_info()["workers"]) >= n, 120, stop)
            warm_up_workers(client, addresses)


HEADER = (
    f"{'workers':>7} {'series':>6} {'runs':>5} {'killed':>6} {'ended':>5} {'slow':>4} "
    f"{'failed':>6} {'lost':>5} {'dupl.':>5} {'run s':>7} {'win/s':>7} {'ratio':>6} {'no kill':>7} "
    f"{'task':>6} {'clean_main ms':>13} {'task ms':>7} {'dask ms':>7} {'load0':>6} "
    f"{'load':>11} {'vs at once':>10}"
)


def summarise(n: int, dirs: list[Path]) -> str:
    """The table row of one size, from its series' records. Stalls are counted as runs the
    monitor's bounds ended ("ended") and runs that finished past --stall-factor x ideal ("slow").
    Ratios are the mean run time over
    windows x clean_main time / workers (all runs; runs without a kill), then over windows x the
    whole window task / workers (runs without a kill). Dask's own cost per window is a worker's
    time per window in runs without a kill less the whole task (clean_main, figures, Keras state
    dropped, collection) in a warm process."""
    metas, runs = [], []
    for d in dirs:
        path = d / "records.jsonl"
        if path.exists():
            for line in path.read_text(encoding="utf-8").splitlines():
                rec = json.loads(line)
                (metas if rec["kind"] == "meta" else runs).append(rec)
    if not metas or not runs:
        return f"{n:>7} {len(dirs):>6} {0:>5}   (no run finished)"
    n_windows = metas[0]["windows"]
    call_s = statistics.mean(m["call_s"] for m in metas)
    task_s = statistics.mean(m["task_s"] for m in metas)
    times = [r["seconds"] for r in runs if not r["aborted"]]
    calm = [r["seconds"] for r in runs if not r["aborted"] and not r["killed"]]
    nan = float("nan")
    mean = statistics.mean(times) if times else nan
    # Runs with a kill pay for a replacement worker's TensorFlow import.
    base = statistics.mean(calm) if calm else nan
    loads = [r["load"] for r in runs]
    # The no-kill run time over windows x clean_main as n plain processes calling it at once
    # measured it / n: the cluster's own cost, apart from the machine's.
    par = [m["parallel_call_s"] for m in metas if m.get("parallel_call_s")]
    vs_parallel = f"{base / (n_windows * statistics.mean(par) / n):.2f}" if par else "-"
    count = {k: sum(int(r[k]) for r in runs) for k in ("killed", "stall", "failed", "lost", "dupl")}
    ended = sum(r["aborted"] is not None for r in runs)
    return (
        f"{n:>7} {len(dirs):>6} {len(runs):>5} {count['killed']:>6} {ended:>5} "
        f"{count['stall'] - ended:>4} "
        f"{count['failed']:>6} {count['lost']:>5} {count['dupl']:>5} {mean:7.1f} "
        f"{n_windows / mean:7.2f} {mean / (n_windows * call_s / n):6.2f} "
        f"{base / (n_windows * call_s / n):7.2f} {base / (n_windows * task_s / n):6.2f} "
        f"{call_s * 1000:13.1f} {task_s * 1000:7.1f} {(base * n / n_windows - task_s) * 1000:7.1f} "
        f"{statistics.mean(m['load_before'] for m in metas):6.1f} "
        f"{min(loads):5.1f}-{max(loads):<5.1f} {vs_parallel:>10}"
    )


def print_summary(out: Path) -> None:
    """The table of every size with records under `out`."""
    sizes: dict[int, list[Path]] = {}
    for d in sorted(out.glob("series-*w-*")):
        sizes.setdefault(int(d.name.split("-")[1][:-1]), []).append(d)
    print(HEADER)
    for n in sorted(sizes):
        print(summarise(n, sizes[n]), flush=True)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=50, help="runs per cluster size (all series together)")
    ap.add_argument("--sizes", default="1,4,8,13", help="cluster sizes, comma separated")
    ap.add_argument("--plant", choices=("tep", "debutanizer"), default="tep")
    ap.add_argument("--sensors", type=int, default=40)
    ap.add_argument("--windows", type=int, default=48, help="windows per sensor")
    ap.add_argument("--kill-share", type=float, default=0.5, help="share of runs with a worker killed")
    ap.add_argument("--stall-factor", type=float, default=5.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--series", type=int, default=1, help="independent series side by side per size")
    ap.add_argument(
        "--out",
        help="folder for the series' records and any faulty run's folder "
        "(default: a temporary one, removed unless a run had a fault)",
    )
    ap.add_argument(
        "--summary",
        metavar="DIR",
        help="only print the table of the records in DIR (an earlier --out, finished or stopped)",
    )
    ap.add_argument(
        "--contention",
        type=int,
        default=1,
        choices=(0, 1),
        help="1: before a series' cluster starts, also time clean_main in as many "
        "plain processes at once as the series has workers (default)",
    )
    ap.add_argument(
        "--platform",
        choices=("process", "embedded"),
        default="process",
        help="the simulated platform in a process of its own (default, as a plant's "
        "services are) or embedded in the series' process beside the scheduler",
    )
    ap.add_argument("--series-dir", help=argparse.SUPPRESS)  # set for a series' own process
    args = ap.parse_args(argv)
    if args.series_dir:
        return series(args)
    if args.summary:
        if not Path(args.summary).is_dir():
            ap.error(f"--summary {args.summary}: no such folder; give an earlier run's --out")
        print_summary(Path(args.summary))
        return 0
    try:
        sizes = [int(w) for w in args.sizes.split(",")]
    except ValueError:
        ap.error(f"--sizes {args.sizes!r}: give worker counts separated by commas, e.g. 1,4,8,13")
    if min(sizes) < 1 or args.runs < 1 or args.series < 1:
        ap.error("--sizes, --runs and --series must be at least 1")
    import psutil

    need = max(sizes) * args.series * WORKER_GB
    free = psutil.virtual_memory().available / 2**30
    if need > free:
        print(
            f"{PROG}: error: {max(sizes)} worker(s) x {args.series} series need about "
            f"{need:.0f} GB, {free:.0f} GB available; use fewer workers or series",
            file=sys.stderr,
        )
        return 1
    out = Path(args.out) if args.out else Path(tempfile.mkdtemp(prefix="corvane-soak-"))
    out.mkdir(parents=True, exist_ok=True)
    children: list[subprocess.Popen] = []
    asked: list[int] = []

    def forward(num, _frame):
        asked.append(num)
        for c in children:
            if c.poll() is None:
                c.send_signal(signal.SIGTERM)

    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, forward)

    print(
        f"fleet: {args.sensors} sensors x {args.windows} windows on {args.plant}, {args.runs} "
        f"run(s) per size in {args.series} series side by side, a worker killed in "
        f"{args.kill_share:.0%} of them; records in {out}",
        flush=True,
    )
    for n in sizes:
        if asked:
            break
        dirs = []
        for i in range(args.series):
            runs = args.runs // args.series + (i < args.runs % args.series)
            d = out / f"series-{n}w-{i + 1}"
            d.mkdir()
            dirs.append(d)
            children.append(
                subprocess.Popen(
                    [
                        sys.executable,
                        __file__,
                        "--series-dir",
                        str(d),
                        "--sizes",
                        str(n),
                        "--runs",
                        str(runs),
                        "--plant",
                        args.plant,
                        "--sensors",
                        str(args.sensors),
                        "--windows",
                        str(args.windows),
                        "--kill-share",
                        str(args.kill_share),
                        "--stall-factor",
                        str(args.stall_factor),
                        "--contention",
                        str(args.contention),
                        "--platform",
                        args.platform,
                        "--seed",
                        str(args.seed * 1000 + n * 10 + i),
                    ]
                )
            )
        for c in children:
            c.wait()
        bad = [c.returncode for c in children if c.returncode]
        children.clear()
        if bad:
            print(f"{PROG}: a series of {n} worker(s) ended with exit {bad[0]} (see above)", file=sys.stderr)
    print_summary(out)
    kept = [p for p in out.glob("series-*/run-*")]
    if not args.out and not kept:
        shutil.rmtree(out)
    elif kept:
        print(f"runs with a fault kept in: {', '.join(map(str, kept))}")
    return 130 if asked else 0


if __name__ == "__main__":
    sys.exit(main())
