"""What the monitor's input checks cost, and what the plan limit spares: the time to check a
fleet file, to count a run's windows and refuse one past the limit, to plan the largest run the
limit allows (with its peak memory), and to read back a store of many rows.

    python bench/bench_fleet_checks.py [--rows N]
"""

import argparse
import pathlib
import sys
import tempfile
import time
import tracemalloc

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from corvane_kit.monitor.engine import plan
from corvane_kit.monitor.fleet import MAX_PLANNED_WINDOWS, FleetError, parse_fleet
from corvane_kit.monitor.store import COLUMNS, DB_FILE, WindowStore
from corvane_kit.platform import format_time, parse_time
from monitor_helpers import fleet_text, sensor_block

MiB = 1 << 20


def best_of(n, fn):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=200_000, help="rows of the windows.csv read back")
    args = ap.parse_args()

    text = fleet_text(*(sensor_block(f"s{i}") for i in range(40)))
    seconds, fleet = best_of(5, lambda: parse_fleet(text))
    print(f"check a fleet file of 40 sensors (one shared model document): {seconds * 1e3:.1f} ms")

    lo, hi = parse_time("0001-01-01 00:00:00"), parse_time("9999-12-31 00:00:00")

    def refuse():
        try:
            fleet.check_plan(lo, hi)
        except FleetError as e:
            return str(e)
        raise AssertionError("a span of 9999 years was not refused")

    seconds, message = best_of(5, refuse)
    print(
        f"count and refuse --from 0001-01-01 --to 9999-12-31: {seconds * 1e6:.0f} us "
        f"({message.split(': ', 1)[1][:60]}...)"
    )

    # The largest plan the limit allows: one sensor, step and window of 5 minutes.
    (one,) = parse_fleet(fleet_text(sensor_block("big", window="300", step="300"))).sensors
    big = parse_fleet(fleet_text(sensor_block("big", window="300", step="300")))
    start = one.baseline[0]
    end = start + (MAX_PLANNED_WINDOWS - 1) * one.step_ms + one.window_ms
    tracemalloc.start()
    t = time.perf_counter()
    tasks = plan(big, start, end)
    seconds = time.perf_counter() - t
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    print(
        f"plan the limit's {len(tasks):,} windows: {seconds:.2f} s, peak {peak / MiB:.0f} MiB "
        f"({peak / len(tasks):.0f} bytes per window)"
    )
    del tasks

    with tempfile.TemporaryDirectory(prefix="corvane-bench-") as folder:
        store = WindowStore(folder)
        store.append_many(
            {
                "sensor": f"s{i % 40}",
                "start": format_time(a),
                "end": format_time(a + one.window_ms),
                "route": "cleaning",
                "samples": 48,
                "spe": 0.1,
                "rmse": 0.25,
                "mae": 0.2,
                "bias": -0.05,
                "r2": 0.9,
                "status": "ok",
                "error": "",
            }
            for i in range(args.rows)
            for a in [start + i * one.step_ms]
        )
        store.close()
        size = (pathlib.Path(folder) / DB_FILE).stat().st_size
        seconds, rows = best_of(3, lambda: WindowStore(folder).load())
        assert len(rows) == args.rows and list(next(iter(rows.values()))) == COLUMNS
        print(
            f"read back every row of a store of {args.rows:,} rows ({size / MiB:.0f} MiB): "
            f"{seconds:.2f} s ({seconds / args.rows * 1e6:.1f} us per row)"
        )


if __name__ == "__main__":
    main()
