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
    return p


def run(args, out=None) -> int:
    out = out or sys.stdout
    from corvane_kit.monitor.engine import monitor
    from corvane_kit.monitor.fleet import FleetError, load_fleet
    from corvane_kit.monitor.store import StoreError
    from corvane_kit.platform.plant import TimeFormatError, parse_time

    if (args.fleet is None) == (args.example is None):
        print("corvane-kit monitor: error: give a fleet file or --example, not both", file=sys.stderr)
        return 2
    if args.workers is not None and args.workers < 1:
        print("corvane-kit monitor: error: --workers must be at least 1", file=sys.stderr)
        return 2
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
    except (FleetError, TimeFormatError) as e:
        print(f"corvane-kit monitor: error: {e}", file=sys.stderr)
        return 2
    from corvane_kit.monitor.engine import all_no_data, requested_windows
    from corvane_kit.platform.plant import format_time

    if not requested_windows(fleet, t0, t1):
        print(f"corvane-kit monitor: error: --from/--to ({format_time(t0)} to {format_time(t1)}) "
              "holds no whole window of any sensor; give a span of at least one window",
              file=sys.stderr)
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
    lines = []
    for a in summary.assessments:
        st = a.status
        first = a.rows[st.first_alarm]["start"] if st.first_alarm is not None else "-"
        since = f" since {a.rows[st.since]['start']}" if st.since is not None else ""
        lines.append((a.sensor.name, st.status + (f" ({st.kind})" if st.kind else "") + since, first))
    now_width = max(len(n) for _, n, _ in lines)
    for name, now, first in lines:
        print(f"  {name:<{width}}  {now:<{now_width}}  first alarm after the baseline {first}",
              file=out)
    print(f"windows: {summary_path(args.out, 'windows.csv')}\nreport:  "
          f"{summary_path(args.out, 'report.html')}", file=out)
    if all_no_data(summary.assessments, t0, t1):
        print(f"corvane-kit monitor: no data: every window from {format_time(t0)} to "
              f"{format_time(t1)} is no-data (the platform holds no usable data there; reasons in "
              "windows.csv)", file=sys.stderr)
        return 1
    return 0


def summary_path(folder, name: str) -> str:
    from pathlib import Path

    return str((Path(folder) / name).resolve())
