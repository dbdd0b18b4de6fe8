"""Repeats every function of the module, with good and with failing inputs, against the real
libraries and the simulated platform, and prints how blocks, traced memory and RSS grow per call;
exits 1 when growth passes the thresholds (a reference or memory leak), 0 otherwise.

    .venv/bin/python bench/leak_check.py                 # 3000 cheap / 300 heavy calls per case
    .venv/bin/python bench/leak_check.py --cheap 500 --heavy 50 --only main
    .venv/bin/python bench/leak_check.py --light         # stand-in libraries: module code alone
"""

import argparse
import os
import pathlib
import sys
import tempfile
import tracemalloc

ROOT = pathlib.Path(__file__).resolve().parents[1]
for folder in ("tests/deploy", "tests/support"):
    sys.path.insert(0, str(ROOT / folder))
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import Corvane  # before TensorFlow: it picks the Keras 2 API

import config
from acquisition_support import PERIOD_MS, PLANT, START
from corvane_kit.platform import make_plant, running_platform
from leak_workload import BASELINE, Arguments, cases, measure, refcounts
from reliability_support import failed_import_blocks


def parse():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--cheap", type=int, default=3000, help="calls per cheap case")
    p.add_argument("--heavy", type=int, default=300, help="calls per case that runs a network")
    p.add_argument("--warmup", type=int, default=20, help="calls before the first count")
    p.add_argument("--only", default="", help="run the cases whose name contains this text")
    p.add_argument("--light", action="store_true", help="light library stand-ins, fake transport")
    p.add_argument("--no-tracemalloc", action="store_true", help="skip tracemalloc (faster)")
    p.add_argument(
        "--max-blocks-per-call", type=float, default=0.5, help="cheap cases: allowed block growth per call"
    )
    p.add_argument(
        "--max-heavy-excess",
        type=float,
        default=1.0,
        help="heavy cases: allowed block growth per call beyond what main written in "
        "Python over the same libraries shows (their caches grow on their own)",
    )
    p.add_argument("--max-rss-mib", type=float, default=64.0, help="allowed RSS growth per case")
    p.add_argument(
        "--import-attempts",
        type=int,
        default=1000,
        help="failing imports (no Lutrine) in one process; 0 skips the probe",
    )
    return p.parse_args()


def main():
    opts = parse()
    import tensorflow as tf

    tf.keras.utils.disable_interactive_logging()
    args = Arguments()
    workload = [c for c in cases(Corvane, args, opts.light) if opts.only in c.name]
    # The baseline first: the heavy cases' limit is set from it.
    workload.sort(key=lambda c: c.name != BASELINE)
    baseline = 0.0
    failures = []
    with running_platform(make_plant(PLANT, START, PERIOD_MS)) as platform:
        config._ULO_IP, config._CLEAN_IP = platform.ulo_ip, platform.clean_ip
        if not opts.no_tracemalloc:
            tracemalloc.start()
        print(
            f"{'case':42} {'calls':>6} {'blocks before':>14} {'after':>10} {'per call':>9} "
            f"{'traced KiB':>11} {'after':>8} {'RSS MiB':>8} {'after':>7} {'s':>6}  refs"
        )
        for case in workload:
            calls = opts.heavy if case.heavy else opts.cheap
            counts = refcounts(args.tracked())
            g = measure(
                Corvane, case, calls, opts.warmup, platform, None if opts.no_tracemalloc else tracemalloc
            )
            if case.name == BASELINE:
                baseline = max(g.blocks_per_call, 0.0)
            refs_ok = refcounts(args.tracked()) == counts
            limit = baseline + opts.max_heavy_excess if case.heavy else opts.max_blocks_per_call
            rss_growth = (g.rss_after_kib - g.rss_before_kib) / 1024
            bad = []
            if g.blocks_per_call > limit:
                bad.append(f"{g.blocks_per_call:.2f} blocks/call > {limit}")
            if rss_growth > opts.max_rss_mib:
                bad.append(f"RSS +{rss_growth:.1f} MiB > {opts.max_rss_mib}")
            if not refs_ok:
                bad.append("argument reference counts changed")
            failures += [f"{case.name}: {b}" for b in bad]
            print(
                f"{case.name:42} {calls:6d} {g.blocks_before:14d} {g.blocks_after:10d} "
                f"{g.blocks_per_call:9.3f} {g.traced_before / 1024:11.0f} {g.traced_after / 1024:8.0f} "
                f"{g.rss_before_kib / 1024:8.1f} {g.rss_after_kib / 1024:7.1f} {g.seconds:6.1f}  "
                f"{'same' if refs_ok else 'CHANGED'}",
                flush=True,
            )
        tracemalloc.stop()

    if opts.import_attempts:
        n = max(opts.import_attempts, 4)
        with tempfile.TemporaryDirectory() as folder:
            blocks = failed_import_blocks([1, 2, n // 2, n], pathlib.Path(folder))
        # The first attempts load the libraries and fill the import caches for good; the second
        # half must leave nothing behind.
        per_attempt = (blocks[n] - blocks[n // 2]) / (n - n // 2)
        print(
            f"\nfailing import without Lutrine, {n} attempts in one process: blocks after "
            f"attempt 1 {blocks[1]}, 2 {blocks[2]}, {n // 2} {blocks[n // 2]}, {n} {blocks[n]} "
            f"({per_attempt:+.2f} per attempt over the second half); module objects left "
            f"{blocks['modules left']}, traceback frames left {blocks['frames left']}"
        )
        if per_attempt > opts.max_blocks_per_call:
            failures.append(f"failing import: {per_attempt:.2f} blocks per attempt")
        if blocks["modules left"] or blocks["frames left"]:
            failures.append("failing import: module objects or frames survive")

    if failures:
        print("\nGROWTH PAST THE THRESHOLDS:\n  " + "\n  ".join(failures))
        return 1
    print("\nno growth past the thresholds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
