"""The `corvane-kit monitor` command: arguments, the run, and a closing summary."""
from __future__ import annotations

import argparse
import sys

from corvane_kit.monitor.examples import EXAMPLES

DESCRIPTION = """Watch a fleet of soft sensors: every sensor x window is one Corvane.clean_main
request, run in Dask worker processes (a local cluster by default). Results go to DIR/windows.csv as
they arrive; rerunning into the same DIR does only the missing windows. DIR/report.html holds the
fleet table and each sensor's trends with control limits and alarms."""


def add_parser(sub) -> argparse.ArgumentParser:
    p = sub.add_parser("monitor", help="watch a fleet of soft sensors over time on Dask",
                       description=DESCRIPTION)
    p.add_argument("fleet", nargs="?", help="fleet file (TOML)")
    p.add_argument("--example", choices=EXAMPLES,
                   help="write and run a ready-made fleet on the embedded platform instead")
    p.add_argument("--from", dest="start", help="first instant \"YYYY-MM-DD HH:MM:SS\"")
    p.add_argument("--to", dest="end", help="end instant (exclusive)")
    p.add_argument("--out", required=True, help="output folder (DIR)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, help="local cluster size (default: sized to the machine)")
    where.add_argument("--scheduler", help="address of an existing Dask scheduler")
    p.add_argument("--retry-failed", action="store_true", help="also redo windows that failed before")
    p.add_argument("--follow", action="store_true",
                   help="run every window as it closes on the plant's clock, until stopped; a "
                        "restart resumes where it stopped (--from: where to begin, default now)")
    p.add_argument("--serve-report", metavar="HOST:PORT",
                   help="serve the report as a live page on HOST:PORT while the monitor runs")
    return p


def run(args, out=None) -> int:
    out = out or sys.stdout
    from corvane_kit.monitor.engine import monitor
    from corvane_kit.monitor.fleet import FleetError, check_models, load_fleet
    from corvane_kit.monitor.store import StoreError
    from corvane_kit.platform.plant import TimeFormatError, parse_time

    if (args.fleet is None) == (args.example is None):
        print("corvane-kit monitor: error: give a fleet file or --example, not both", file=sys.stderr)
        return 2
    if args.workers is not None and args.workers < 1:
        print("corvane-kit monitor: error: --workers must be at least 1", file=sys.stderr)
        return 2
    if args.follow or args.serve_report:
        from corvane_kit.monitor.follow import run_cli

        return run_cli(args, out)
    try:
        if args.example:
            from corvane_kit.monitor.examples import write_example

            path, t0, t1 = write_example(args.example, args.out)
            print(f"example fleet written to {path}", file=out)
        else:
            path, t0, t1 = args.fleet, None, None
        if args.start:
            t0 = parse_time(args.start)
        if args.end:
            t1 = parse_time(args.end)
        if t0 is None or t1 is None:
            print("corvane-kit monitor: error: --from and --to are required with a fleet file",
                  file=sys.stderr)
            return 2
        if t1 <= t0:
            print("corvane-kit monitor: error: --to must be after --from", file=sys.stderr)
            return 2
        fleet = load_fleet(path)
        fleet.check_plan(t0, t1)
        check_models(fleet)         # the one check that imports TensorFlow comes last
    except (FleetError, TimeFormatError) as e:
        print(f"corvane-kit monitor: error: {e}", file=sys.stderr)
        return 2
    try:
        summary = monitor(fleet, t0, t1, args.out, workers=args.workers, scheduler=args.scheduler,
                          retry_failed=args.retry_failed)
    except StoreError as e:
        print(f"corvane-kit monitor: error: {e}", file=sys.stderr)
        return 1
    print(f"{summary.planned} windows: {summary.before} from earlier runs, {summary.run} run "
          f"({summary.failed} failed) on {summary.workers} worker(s) in {summary.seconds:.1f} s "
          f"({summary.rate:.1f} windows/s)", file=out)
    width = max(len(a.sensor.name) for a in summary.assessments)
    for a in summary.assessments:
        first = a.rows[a.status.first_alarm]["end"] if a.status.first_alarm is not None else "-"
        print(f"  {a.sensor.name:<{width}}  {a.status.status:<11}  first alarm {first}", file=out)
    print(f"windows: {summary_path(args.out, 'windows.csv')}\nreport:  "
          f"{summary_path(args.out, 'report.html')}", file=out)
    return 0


def summary_path(folder, name: str) -> str:
    from pathlib import Path

    return str((Path(folder) / name).resolve())
