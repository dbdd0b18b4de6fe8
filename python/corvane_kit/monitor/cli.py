"""The `corvane-kit monitor` command: arguments, the run, and a closing summary.

Exit codes: 0 every planned window has figures, 1 some window failed (or the run could not go on),
2 wrong usage or a faulty fleet file, 3 a sensor ends in the alarm named by --fail-on, 130 / 143
stopped by SIGINT / SIGTERM (the rows so far kept).

`corvane-kit monitor serve DIR` serves the live page and metrics of an output folder (`serve`)."""

from __future__ import annotations

import argparse
import contextlib
import importlib.util
import json
import os
import signal
import sys
import tempfile
import time
from pathlib import Path

from corvane_kit.monitor import alarms
from corvane_kit.monitor.bounds import DEFAULT_BATCH, SCHEDULER_WAIT, WINDOW_LIMIT
from corvane_kit.monitor.examples import EXAMPLES
from corvane_kit.signals import StopFlag

PROG = "corvane-kit monitor"
DESCRIPTION = """Watch a fleet of soft sensors: every sensor x window is evaluated as
Corvane.clean_main evaluates it (by a native evaluator of the network, runs of windows per task),
in Dask worker processes (a local cluster by default). Results are stored in DIR/windows.sqlite as
they arrive, and appended to DIR/windows.csv once assessed; rerunning into the same DIR does only
the missing windows. DIR/report.html holds the fleet table and each sensor's trends with control
limits and alarms; DIR/monitor.log keeps Dask's and TensorFlow's own output.
`corvane-kit monitor export DIR --format csv|jsonl|parquet` writes the stored windows out;
`corvane-kit monitor serve DIR` serves the live page of a folder."""
FAIL_ON = ("alarm", *sorted(alarms.names()))
EXIT_ALARM = 3


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 0 < value < 1e6:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds (more than 0, less than 1e6)")
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 0 < value <= 100_000:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number from 1 to 100000")
    return value


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("fleet", nargs="?", help="fleet file (TOML)")
    p.add_argument(
        "--example",
        choices=EXAMPLES,
        help="write and run a ready-made fleet on the embedded platform instead",
    )
    p.add_argument(
        "--from",
        dest="start",
        help='first instant: "YYYY-MM-DD HH:MM:SS" or ISO '
        "8601 (2026-03-06T12:00Z, a date alone), UTC unless an offset is given",
    )
    p.add_argument("--to", dest="end", help="end instant (exclusive)")
    p.add_argument("--out", required=True, help="output folder (DIR)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, help="local cluster size (default: sized to the machine)")
    where.add_argument("--scheduler", help="address of an existing Dask scheduler")
    p.add_argument("--retry-failed", action="store_true", help="also redo windows that failed before")
    p.add_argument(
        "--follow",
        action="store_true",
        help="run every window as it closes on the plant's clock, until stopped; a "
        "restart resumes where it stopped (--from: where to begin, default now)",
    )
    p.add_argument(
        "--page",
        metavar="HOST:PORT",
        help="serve the live page and its /metrics on HOST:PORT while the monitor "
        "runs (an address other than loopback needs an access token)",
    )
    # The option's earlier name, still taken (the demo's --page is the one name shown).
    p.add_argument("--serve-report", dest="page", help=argparse.SUPPRESS)
    p.add_argument(
        "--json",
        action="store_true",
        help="print the run's summary as one JSON object on stdout (the rest on stderr)",
    )
    p.add_argument(
        "--fail-on",
        choices=FAIL_ON,
        help=f"exit {EXIT_ALARM} when a sensor ends in this alarm (alarm: any kind)",
    )
    p.add_argument(
        "--window-limit",
        type=_seconds,
        default=WINDOW_LIMIT,
        metavar="SECONDS",
        help="time limit of one window; a worker past it is replaced and the window "
        "tried again, 3 tries in all (default: %(default)g)",
    )
    p.add_argument(
        "--scheduler-wait",
        type=_seconds,
        default=SCHEDULER_WAIT,
        metavar="SECONDS",
        help="how long a lost or not yet running scheduler (--scheduler) is waited for "
        "(default: %(default)g)",
    )
    p.add_argument(
        "--batch",
        type=_count,
        default=None,
        metavar="N",
        help=f"windows of one sensor evaluated in one task (default: {DEFAULT_BATCH})",
    )
    p.add_argument(
        "--evaluator",
        choices=("native", "tensorflow"),
        default="native",
        help="native (default; a sensor whose network it cannot compute exactly goes "
        "through clean_main) or tensorflow (every window through clean_main)",
    )
    p.set_defaults(monitor_parser=p)


def missing_extra() -> str | None:
    """The line to show when the `monitor` extra is not installed."""
    absent = [name for name in ("dask", "distributed") if importlib.util.find_spec(name) is None]
    if absent:
        return (
            f"{PROG}: error: the monitor runs on Dask and {' and '.join(absent)} is not "
            'installed: pip install "corvane[monitor]"'
        )
    return None


def _times(parser, args):
    from corvane_kit.vocabulary import TimeFormatError, parse_time

    try:
        return (parse_time(args.start) if args.start else None, parse_time(args.end) if args.end else None)
    except TimeFormatError as e:
        parser.error(str(e))


def run(args, out=None) -> int:
    out = out or sys.stdout
    parser = getattr(args, "monitor_parser", None) or argparse.ArgumentParser(prog=PROG)
    if (args.fleet is None) == (args.example is None):
        parser.error("give a fleet file or --example, not both")
    # Before anything is written or imported.
    line = missing_extra()
    if line:
        print(line, file=sys.stderr)
        return 1
    if args.follow:
        from corvane_kit.monitor.follow import run_cli

        # It checks its own arguments, each refusal one line and exit 2.
        return run_cli(args, out)
    if args.page:
        return _batch_with_page(args, out)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    t0, t1 = _times(parser, args)
    if args.example is None and (t0 is None or t1 is None):
        parser.error("--from and --to are required with a fleet file")
    if t0 is not None and t1 is not None and t1 <= t0:
        parser.error("--to must be after --from")
    with StopFlag() as stop:
        return _run(args, parser, out, t0, t1, stop)


def _batch_with_page(args, out) -> int:
    """A batch run with the live page served while it runs."""
    from corvane_kit.monitor.dashboard import Dashboard, PageError, parse_address
    from corvane_kit.monitor.fleet import FleetError, load_fleet

    try:
        address = parse_address(args.page)
    except ValueError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2

    if args.example:
        from corvane_kit.monitor.examples import write_example
        from corvane_kit.monitor.store import StoreError

        try:
            path, _, _ = write_example(args.example, args.out)
        except StoreError as e:
            print(f"corvane-kit monitor: error: {e}", file=sys.stderr)
            return 1
    else:
        path = args.fleet
    try:
        fleet = load_fleet(path) if path else None
    except FleetError as e:
        print(f"corvane-kit monitor: error: {e}", file=sys.stderr)
        return 2
    if fleet is None:
        return run(_without_page(args), out)
    try:
        page = Dashboard(fleet, args.out, *address, started=time.time()).start()
    except PageError as e:
        print(f"corvane-kit monitor: error: {e.strerror}", file=sys.stderr)
        return 1
    with page:
        # With --json stdout holds the summary only.
        print(page.announce(), file=sys.stderr if getattr(args, "json", False) else out, flush=True)
        return run(_without_page(args), out)


def _without_page(args):
    return argparse.Namespace(**{**vars(args), "page": None, "follow": False})


def run_summary(summary, folder, code: int) -> dict:
    """The run's summary as one JSON object (what --json prints)."""
    from corvane_kit.monitor.alerts import ALERTS_FILE
    from corvane_kit.monitor.ledger import LedgerCount

    alarm = {
        kind: [
            a.sensor.name
            for a in summary.sensors
            if a.status.status == "alarm" and kind in a.status.kind.split("+")
        ]
        for kind in alarms.names()
    }
    alerts = LedgerCount(Path(folder) / ALERTS_FILE).read().total
    return {
        "windows": summary.planned,
        "before": summary.before,
        "run": summary.run,
        "failed": summary.failed_total,
        "no_data": sum(a.count("no-data") for a in summary.sensors),
        "alarm": alarm,
        "alerts": alerts,
        "seconds": round(summary.seconds, 3),
        "stopped": signal.Signals(summary.stopped).name if summary.stopped else None,
        "sensors": {
            a.sensor.name: {
                "status": a.status.status,
                "kind": a.status.kind or None,
                "since": a.since,
                "inputs_left": a.inputs_left,
            }
            for a in summary.sensors
        },
        "exit_code": code,
    }


def status_table(sensors) -> list[str]:
    """The status table's lines: each sensor's status now, since when, and its first alarm after
    the baseline (from the sensors' summaries)."""
    width = max(len(a.sensor.name) for a in sensors)
    lines = []
    for a in sensors:
        st = a.status
        first = a.first_alarm if a.first_alarm is not None else "-"
        since = f" since {a.since}" if a.since is not None else ""
        if a.inputs_left is not None:
            since += f" (inputs out of normal operation since {a.inputs_left})"
        lines.append((a.sensor.name, st.status + (f" ({st.kind})" if st.kind else "") + since, first))
    now_width = max(len(n) for _, n, _ in lines)
    return [
        f"  {name:<{width}}  {now:<{now_width}}  first alarm after the baseline {first}"
        for name, now, first in lines
    ]


def fails_on(summary, kind: str | None) -> list[str]:
    """The sensors that end in the alarm --fail-on names."""
    if kind is None:
        return []
    return [
        a.sensor.name
        for a in summary.sensors
        if a.status.status == "alarm" and (kind == "alarm" or kind in a.status.kind.split("+"))
    ]


def _run(args, parser, out, t0, t1, stop: StopFlag) -> int:
    as_json = getattr(args, "json", False)
    if as_json:
        # stdout holds the JSON object alone.
        out, json_out = sys.stderr, out
    code, summary = _run_text(args, parser, out, t0, t1, stop)
    if as_json and summary is not None:
        print(json.dumps(run_summary(summary, args.out, code)), file=json_out, flush=True)
    return code


def _run_text(args, parser, out, t0, t1, stop: StopFlag) -> tuple[int, object]:
    """The run with its lines for people: (exit code, the run's summary or None without a run)."""
    from corvane_kit.monitor.fleet import FleetError, check_models, load_fleet
    from corvane_kit.monitor.store import StoreError

    try:
        if args.example:
            from corvane_kit.monitor.examples import write_example

            path, e0, e1 = write_example(args.example, args.out)
            print(f"example fleet written to {path}", file=out)
            t0, t1 = t0 if t0 is not None else e0, t1 if t1 is not None else e1
            if t1 <= t0:
                parser.error("--to must be after --from")
        else:
            path = args.fleet
        with parked_stderr():
            fleet = load_fleet(path)
            fleet.check_plan(t0, t1)
            check_models(fleet)  # the one check that imports TensorFlow comes last
    except FleetError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2, None
    except StoreError as e:  # an example into a folder of another fleet
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1, None
    from corvane_kit.monitor.engine import all_no_data, requested_windows
    from corvane_kit.vocabulary import format_time

    if not requested_windows(fleet, t0, t1):
        parser.error(
            f"--from/--to ({format_time(t0)} to {format_time(t1)}) holds no whole window "
            "of any sensor; give a span of at least one window"
        )
    # Dask (and, in the workers, TensorFlow) only once the fleet is known to be sound.
    from corvane_kit.monitor.engine import LOG_NAME, RunAborted, monitor

    log = Path(args.out) / LOG_NAME
    try:
        summary = monitor(
            fleet,
            t0,
            t1,
            args.out,
            workers=args.workers,
            scheduler=args.scheduler,
            retry_failed=args.retry_failed,
            stop=stop,
            log_path=log,
            window_limit=args.window_limit,
            scheduler_wait=args.scheduler_wait,
            batch_size=args.batch,
            evaluator=args.evaluator,
        )
    except (StoreError, RunAborted) as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1, None
    if summary.stopped:
        name = signal.Signals(summary.stopped).name
        print(
            f"{PROG}: stopped by {name}: {summary.run} window(s) stored in this run, "
            f"{summary.not_run} left (run the same command again to finish)",
            file=sys.stderr,
        )
        return 128 + summary.stopped, summary
    print(
        f"{summary.planned} windows: {summary.before} from earlier runs, {summary.run} run "
        f"({summary.failed} failed) on {summary.workers} worker(s) in {summary.seconds:.1f} s "
        f"({summary.rate:.1f} windows/s)"
        + (
            f"; {summary.normal_seconds:.1f} s of it for the normal data's windows (kept for reruns)"
            if summary.normal_seconds
            else ""
        ),
        file=out,
    )
    for line in status_table(summary.sensors):
        print(line, file=out)
    if args.evaluator == "tensorflow":
        print("  every sensor evaluated through TensorFlow (clean_main): --evaluator tensorflow", file=out)
    else:
        for name, why in summary.tensorflow_route.items():
            print(f"  {name}: evaluated through TensorFlow (clean_main): {why}", file=out)
    print(
        f"windows: {summary_path(args.out, 'windows.csv')}\nreport:  {summary_path(args.out, 'report.html')}",
        file=out,
    )
    if log.exists():
        print(f"log:     {summary_path(args.out, LOG_NAME)}", file=out)
    if summary.failed_total:
        print(
            f"{summary.failed_total} of {summary.planned} windows failed (their errors are in "
            "windows.csv; --retry-failed runs them again)",
            file=out,
        )
        return 1, summary
    if all_no_data(summary.sensors, t0, t1):
        print(
            f"{PROG}: no data: every window from {format_time(t0)} to {format_time(t1)} is "
            "no-data (the platform holds no usable data there; reasons in windows.csv)",
            file=sys.stderr,
        )
        return 1, summary
    print(
        f"all {summary.planned} windows done: figures, or no-data where the platform holds no usable data",
        file=out,
    )
    failing = fails_on(summary, getattr(args, "fail_on", None))
    if failing:
        what = "an alarm" if args.fail_on == "alarm" else f"{args.fail_on} alarm"
        print(
            f"{PROG}: {', '.join(failing)} in {what} at the end of the run (--fail-on "
            f"{args.fail_on}: exit {EXIT_ALARM})",
            file=sys.stderr,
        )
        return EXIT_ALARM, summary
    return 0, summary


@contextlib.contextmanager
def parked_stderr():
    """Native lines written to stderr in the block (TensorFlow's start-up, if checking a model
    imports it) are kept back; they are passed on only if the block fails unexpectedly."""
    from corvane_kit.monitor.fleet import FleetError

    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as parked:
        os.dup2(parked.fileno(), 2)
        try:
            yield
        except FleetError:
            raise
        except BaseException:
            os.dup2(saved, 2)
            parked.seek(0)
            os.write(2, parked.read())
            raise
        finally:
            os.dup2(saved, 2)
            os.close(saved)


def summary_path(folder, name: str) -> str:
    return str((Path(folder) / name).resolve())
