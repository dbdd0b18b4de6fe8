"""The folder's store at 10^3, 10^5 and 10^6 stored windows: a follow batch (new windows stored and
assessed from the kept chart states), a resume with nothing to do, the live page's data read;
the store's size per 10^6 windows; export to CSV and Parquet. Then the real paths: a /metrics
scrape (the page's collector), and up to --real-up-to stored windows the live page's body (what
/state sends when the folder moved) and a resumed `monitor()` with nothing to do (its report
included). Time and peak Python memory (tracemalloc) of each step, the process's resident
memory beside.

    .venv/bin/python bench/bench_store.py [--sizes 1000,10000,100000,1000000] [--sensors 10]
        [--real-up-to 1000000] [--fresh]

--fresh times the real paths in a process of their own, as a page server or a resumed run is;
without it they are timed in the process that has just built and assessed the store in memory.

What each chart of the page draws is printed beside its figures: over 10 sensors, 10^3 windows
are about 80 per chart after the baseline, all drawn, and 10^4, 10^5 and 10^6 are drawn from 31,
312 and 98 buckets per chart (a bucket of 32 windows, and of 1024 past 600 buckets). The same
drawing over a longer history: `--sensors 3 --sizes 28800,921600`, 300 buckets per chart of 32
and of 1024 windows.
"""

from __future__ import annotations

import argparse
import functools
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

HOUR_MS = 3_600_000


def fleet_text(sensors: int) -> str:
    blocks = "\n".join(
        f'[[sensor]]\nname = "s{i}"\nmodel = "package:debutanizer_model.json"\n'
        'points = ["U1", "U2", "U3", "U4", "U5", "U6", "U7", "Y"]\n'
        "types = [0, 0, 0, 0, 0, 0, 0, 1]\n"
        for i in range(sensors)
    )
    return (
        '[platform]\nplant = "debutanizer"\n\n[defaults]\nwindow = "1h"\nstep = "1h"\n'
        'baseline = ["2000-01-01 00:00:00", "2000-01-02 00:00:00"]\ninterval = 300000\n'
        'condition = "()"\n\n' + blocks
    )


def window_row(sensor: str, start_ms: int, rng: random.Random) -> dict:
    from corvane_kit.platform import format_time

    ok = rng.random() > 0.02
    row = {
        "sensor": sensor,
        "start": format_time(start_ms),
        "end": format_time(start_ms + HOUR_MS),
        "route": "cleaning",
        "samples": 12,
        "status": "ok" if ok else "failed",
        "error": "" if ok else "ValueError: bench",
    }
    if ok:
        row.update(
            spe=rng.random(),
            rmse=0.2 + 0.05 * rng.random(),
            mae=0.15,
            bias=rng.gauss(0, 0.05),
            r2=0.9,
            t2=rng.random() * 10,
            t2_limit=9.0,
            q=rng.random() * 2,
            q_limit=2.0,
            out_of_range=0.0,
            contributors="U1;U3",
            furthest="U1 0.1",
            beyond_normal="",
        )
    return row


def measure(fn, traced: bool = True):
    """The call's result, seconds and peak Python allocations (0 untraced: tracemalloc slows
    Python code several times over, so the best time is taken from untraced calls)."""
    if traced:
        tracemalloc.start()
    t0 = time.perf_counter()
    out = fn()
    seconds = time.perf_counter() - t0
    peak = tracemalloc.get_traced_memory()[1] if traced else 0
    if traced:
        tracemalloc.stop()
    return out, seconds, peak


def best_of(fn, repeat: int, after=None) -> tuple[float, int]:
    """The best seconds of `repeat` untraced calls and the peak memory of one traced call
    (`after()` runs after each call)."""
    peak, best = 0, None
    for k in range(repeat + 1):
        _, seconds, got = measure(fn, traced=k == 0)
        if after is not None:
            after()
        if k == 0:
            peak = got
        elif best is None or seconds < best:
            best = seconds
    return best, peak


def rss_mb() -> float:
    import psutil

    return psutil.Process().memory_info().rss / 1e6


def build(folder: Path, fleet, total: int, rng) -> tuple[int, float]:
    """A folder of `total` assessed windows (spread over the sensors), listed in windows.csv,
    with each sensor's chart state; returns the next window start and the build's seconds."""
    from corvane_kit.monitor.assessment import record
    from corvane_kit.monitor.store import WindowStore

    per = total // len(fleet.sensors)
    base = fleet.sensors[0].baseline[0]
    store = WindowStore(folder, say=lambda line: None)
    t0 = time.perf_counter()
    store.append_many(window_row(s.name, base + i * HOUR_MS, rng) for i in range(per) for s in fleet.sensors)
    for s in fleet.sensors:  # a first, full assessment, one sensor at a time
        record(store, s)
    store.publish([s.name for s in fleet.sensors])
    store.close()
    return base + per * HOUR_MS, time.perf_counter() - t0


def follow_batch(folder: Path, fleet, polls, next_ms: int, rng):
    """What a follow poll and its batch do in the store: the windows closed since the last poll
    planned and looked up (`follow.PollPlan`), stored as they come, assessed from the kept state,
    statuses recorded, windows.csv appended, the batch's windows checked."""
    from corvane_kit.monitor.store import WindowStore
    from corvane_kit.monitor.summaries import summarize_fleet

    due = polls.due(folder, next_ms + HOUR_MS)
    assert len(due) == len(fleet.sensors), due
    store = WindowStore(folder, say=lambda line: None).open()
    for s, a, _ in due:
        store.append(window_row(s.name, a, rng))
    summarize_fleet(store, fleet, {})  # what a run's end does: record, list, summarize
    store.close()
    polls.handed(folder, due)


def resume_nothing(folder: Path, fleet, next_ms: int):
    """A resumed run with nothing to do: the store opened (windows.csv checked), the last day's
    planned windows looked up, every sensor's state found current, nothing to append."""
    from corvane_kit.monitor.assessment import assess_new
    from corvane_kit.monitor.store import WindowStore
    from corvane_kit.platform import format_time

    store = WindowStore(folder, say=lambda line: None).open()
    keys = [(s.name, format_time(next_ms - k * HOUR_MS)) for s in fleet.sensors for k in range(1, 25)]
    known = store.statuses(keys)
    assert len(known) == len(keys)
    for s in fleet.sensors:
        rows, _ = assess_new(store, s)
        assert not rows
    assert store.publish() == 0
    store.close()


def slow_resume_plan(folder: Path, fleet, next_ms: int) -> int:
    """What a resumed run whose states are not current (or --retry-failed) reads: every planned
    window's stored status over the stored span (as much of it as one run may plan), a chunk of
    the plan at a time. Returns the failed windows met."""
    from corvane_kit.monitor.engine import plan_statuses
    from corvane_kit.monitor.fleet import MAX_PLANNED_WINDOWS
    from corvane_kit.monitor.store import WindowStore

    most = next_ms - (MAX_PLANNED_WINDOWS // len(fleet.sensors) - 100) * HOUR_MS
    store = WindowStore(folder, say=lambda line: None).open()
    try:
        first = max(fleet.sensors[0].baseline[0], most)
        return sum(status == "failed" for *_, status in plan_statuses(store, fleet, first, next_ms))
    finally:
        store.close()


def page_data(folder: Path, fleet, points: int = 500):
    """What a live page of bounded size reads: the latest windows, each sensor's last `points`
    windows."""
    from corvane_kit.monitor.store import StoreReader

    with StoreReader(folder) as reader:
        reader.latest(50)
        for s in fleet.sensors:
            reader.tail(s.name, points)


def row_buckets(folder: Path, fleet, points: int = 500):
    """`StoreReader.buckets` over the whole history: each sensor's RMSE and bias in at most
    `points` buckets of equal row counts, made from every row (no page reads these)."""
    from corvane_kit.monitor.store import StoreReader

    with StoreReader(folder) as reader:
        for s in fleet.sensors:
            reader.buckets(s.name, "rmse", points)
            reader.buckets(s.name, "bias", points)


def chart_buckets(folder: Path, fleet, next_ms: int) -> int:
    """What the report's and the page's charts read over the whole history: each sensor's RMSE
    and bias charts from the kept chart buckets (`series.StoredSeries`). Returns the points."""
    from corvane_kit.monitor.series import StoredSeries
    from corvane_kit.monitor.store import StoreReader

    points = 0
    with StoreReader(folder) as reader:
        for s in fleet.sensors:
            half = s.window_ms / 2
            charts = StoredSeries(reader.db, s, None)
            for fig in ("rmse", "bias"):
                points += len(charts.chart(fig, s.baseline[0] + half, next_ms - half).ys)
    return points


def metrics_scrape(folder: Path, fleet) -> bytes:
    """One /metrics scrape, through the page's collector."""
    from corvane_kit.monitor.metrics import FolderMetrics, exposition

    return exposition(FolderMetrics(fleet, folder, clock=lambda: None))


def page_state(folder: Path, fleet, clock_ms: int) -> str:
    """The live page's body as /state renders it after the folder moved."""
    from corvane_kit.monitor.dashboard import render

    return render(fleet, folder, clock_ms, "recent")


def resumed_run(folder: Path, fleet, next_ms: int, span_ms: int | None = None):
    """`monitor()` with nothing left to run (its report written): over the whole stored span (up
    to the plan's limit), or over its last `span_ms` (a resumed follow batch's span)."""
    from corvane_kit.monitor.engine import monitor
    from corvane_kit.monitor.fleet import MAX_PLANNED_WINDOWS

    # The whole stored span, as much of it as one run may plan (the baseline's windows besides).
    most = next_ms - (MAX_PLANNED_WINDOWS // len(fleet.sensors) - 100) * HOUR_MS
    first = max(fleet.sensors[0].baseline[0], most) if span_ms is None else next_ms - span_ms
    summary = monitor(fleet, first, next_ms, folder, progress_stream=io.StringIO())
    assert summary.run == 0, summary


def drawing(fleet, next_ms: int) -> str:
    """What each chart of the live page draws over the windows after the baseline: the windows
    themselves, or buckets (how many, of how many windows each)."""
    from corvane_kit.monitor.series import LEVELS, Grid, level_for

    s = fleet.sensors[0]
    half = s.window_ms / 2
    x0, x1 = s.baseline[1] + half, next_ms - half
    windows = int((x1 - x0) // s.step_ms) + 1
    level = level_for(Grid(s), x0, x1)
    if level is None:
        return f"{windows} windows per chart"
    return f"{-(-windows // LEVELS[level])} buckets of {LEVELS[level]} windows per chart"


def report_size(folder: Path) -> int:
    return (folder / "report.html").stat().st_size


def export_to(folder: Path, fmt: str, target: Path) -> int:
    from corvane_kit.monitor.export import export

    with open(target, "wb") as fh:
        return export(folder, fmt, fh)


def real_paths(folder: Path, fleet, next_ms: int, total: int, args) -> None:
    """Times the paths a user meets: a /metrics scrape, and up to --real-up-to stored windows the
    live page's body and a resumed `monitor()`."""
    real = [("/metrics scrape", functools.partial(metrics_scrape, folder, fleet))]
    if total <= args.real_up_to:
        real += [
            ("/state body (page render)", functools.partial(page_state, folder, fleet, next_ms)),
            (
                "monitor() resumed, last day",
                functools.partial(resumed_run, folder, fleet, next_ms, 24 * HOUR_MS),
            ),
            ("monitor() resumed, all", functools.partial(resumed_run, folder, fleet, next_ms)),
        ]
    for name, fn in real:
        best = best_of(fn, args.repeat)
        extra = ""
        if name.startswith("/state"):
            extra = (
                f"   body {len(page_state(folder, fleet, next_ms).encode()) / 1e6:.2f} MB, "
                f"{drawing(fleet, next_ms)}"
            )
        elif name.startswith("monitor"):
            extra = f"   report.html {report_size(folder) / 1e6:.2f} MB"
        print(f"{total:>9} {name:<28} {best[0]:>9.4f} {best[1] / 1e6:>8.2f} {rss_mb():>7.0f}{extra}")


def main() -> None:
    from corvane_kit.monitor.fleet import parse_fleet
    from corvane_kit.monitor.follow import PollPlan
    from corvane_kit.monitor.store import DB_FILE

    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,10000,100000,1000000")
    ap.add_argument("--sensors", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument(
        "--real-up-to",
        type=int,
        default=1_000_000,
        help="largest store the live page's body and the resumed run are timed at",
    )
    ap.add_argument("--formats", default="csv,parquet,jsonl", help="export formats timed ('' for none)")
    ap.add_argument("--fresh", action="store_true", help="time the real paths in a process of their own")
    ap.add_argument("--real-only", help=argparse.SUPPRESS)  # FOLDER,NEXT_MS,TOTAL: --fresh's child
    args = ap.parse_args()
    fleet = parse_fleet(fleet_text(args.sensors))
    if args.real_only:
        folder, next_ms, total = args.real_only.rsplit(",", 2)
        real_paths(Path(folder), fleet, int(next_ms), int(total), args)
        return
    rng = random.Random(7)
    print(
        f"{args.sensors} sensors, 1-hour windows; seconds: best of {args.repeat} untraced calls; "
        "memory: peak of Python allocations during one more, traced call (tracemalloc)"
    )
    print(f"{'stored':>9} {'step':<28} {'seconds':>9} {'peak MB':>8} {'RSS MB':>7}")
    scratch = Path(tempfile.mkdtemp(prefix="bench-store-"))
    try:
        for total in (int(x) for x in args.sizes.split(",")):
            folder = scratch / f"n{total}"
            next_ms, built = build(folder, fleet, total, rng)
            size = (folder / DB_FILE).stat().st_size
            print(
                f"{total:>9} {'build (bulk, assessed)':<28} {built:>9.2f} {'':>8} {rss_mb():>7.0f}"
                f"   store {size / 1e6:.1f} MB = {size / total:.0f} B/window = "
                f"{size / total * 1e6 / 1e9:.2f} GB per 10^6"
            )
            polls = PollPlan(fleet, fleet.sensors[0].baseline[1])
            assert polls.due(folder, next_ms) == []  # the first poll: every window has a row
            # next_ms is read at each call: a follow step moves it on between the calls.
            steps = [
                (
                    "follow poll+batch (1/sensor)",
                    lambda: follow_batch(folder, fleet, polls, next_ms, rng),  # noqa: B023
                ),
                ("resume, nothing to do", lambda: resume_nothing(folder, fleet, next_ms)),  # noqa: B023
                ("resume, plan looked up", lambda: slow_resume_plan(folder, fleet, next_ms)),  # noqa: B023
                ("live page data", functools.partial(page_data, folder, fleet)),
                ("row buckets (whole span)", functools.partial(row_buckets, folder, fleet)),
                ("chart buckets (whole span)", lambda: chart_buckets(folder, fleet, next_ms)),  # noqa: B023
            ]
            for name, fn in steps:

                def moved(name=name):
                    nonlocal next_ms
                    if name.startswith("follow"):
                        next_ms += HOUR_MS

                seconds, peak = best_of(fn, args.repeat, moved)
                extra = ""
                if name.startswith("chart"):
                    extra = f"   {chart_buckets(folder, fleet, next_ms)} points drawn"
                print(f"{total:>9} {name:<28} {seconds:>9.4f} {peak / 1e6:>8.2f} {rss_mb():>7.0f}{extra}")
            if args.fresh:
                # Timed in a process of their own, as a page server or a resumed run is: this
                # one has just built and assessed every row in memory, and its heap shows it.
                sys.stdout.flush()
                child = [
                    sys.executable,
                    __file__,
                    "--sensors",
                    str(args.sensors),
                    "--repeat",
                    str(args.repeat),
                ]
                child += ["--real-up-to", str(args.real_up_to), "--real-only", f"{folder},{next_ms},{total}"]
                subprocess.run(child, check=True)
            else:
                real_paths(folder, fleet, next_ms, total, args)
            for fmt in filter(None, args.formats.split(",")):
                target = scratch / f"export.{fmt}"
                # The time of an untraced export, the peak of a traced one.
                n, seconds, _ = measure(functools.partial(export_to, folder, fmt, target), traced=False)
                _, _, peak = measure(functools.partial(export_to, folder, fmt, target))
                print(
                    f"{total:>9} {'export ' + fmt:<28} {seconds:>9.2f} {peak / 1e6:>8.2f} "
                    f"{rss_mb():>7.0f}   {n} rows, {target.stat().st_size / 1e6:.1f} MB"
                )
            shutil.rmtree(folder)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    main()
