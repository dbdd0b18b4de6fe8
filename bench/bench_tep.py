"""TEP record generation: compute time per simulated hour and day, cache hit and shipped-record
read times, and the sizes of the shipped files.

    python bench/bench_tep.py [--hours 2,12,24] [--seed 0]
"""

import argparse
import tempfile
import time

from corvane_kit.tep import SHIPPED_RECORDS, shipped_record, simulate
from corvane_kit.tep.records import record_path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hours", default="2,12,24", help="run lengths, comma separated")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    args_normal = {"disturbances": [("idv_08", 0)], "seed": args.seed}
    print(f"{'hours':>7}{'seconds':>10}{'s/sim h':>10}{'s/sim day':>11}")
    with tempfile.TemporaryDirectory() as folder:
        for hours in (float(h) for h in args.hours.split(",")):
            started = time.perf_counter()
            simulate(hours, **args_normal, cache=folder)
            took = time.perf_counter() - started
            print(f"{hours:>7g}{took:>10.2f}{took / hours:>10.3f}{took / hours * 24:>11.1f}")
        started = time.perf_counter()
        simulate(hours, **args_normal, cache=folder)
        print(f"cache hit, {hours:g} h record: {(time.perf_counter() - started) * 1000:.1f} ms")
    for name, record in SHIPPED_RECORDS.items():
        started = time.perf_counter()
        plant = shipped_record(name)
        took = (time.perf_counter() - started) * 1000
        size = record_path(name).stat().st_size
        rows = len(next(iter(plant)).values)
        print(
            f"shipped {name}: {record.hours:g} h, {rows} rows x {len(plant)} points, "
            f"{size / 1024:.0f} KiB ({size / rows / len(plant):.2f} bytes per value), read in {took:.0f} ms"
        )


if __name__ == "__main__":
    main()
