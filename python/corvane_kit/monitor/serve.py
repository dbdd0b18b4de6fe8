"""`corvane-kit monitor serve DIR [--listen HOST:PORT]`: the live page and metrics of an output
folder, finished or being followed by another process, read only, until stopped."""

from __future__ import annotations

import argparse
import signal
import sys
import time
from pathlib import Path

from corvane_kit.signals import StopFlag

PROG = "corvane-kit monitor serve"
DEFAULT_LISTEN = "127.0.0.1:8050"


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Serve the live page (and /metrics) of a monitor's output folder, "
        "finished or being followed, read only, until Ctrl-C. On an address other than loopback "
        "an access token is needed (CORVANE_MONITOR_TOKEN, else one made and given as a one-time "
        "link).",
    )
    p.add_argument("folder", metavar="DIR", help="the output folder a monitor run wrote into")
    p.add_argument(
        "--listen",
        default=DEFAULT_LISTEN,
        metavar="HOST:PORT",
        help="where the page listens (default: %(default)s; port 0 picks a free one)",
    )
    p.add_argument(
        "--fleet", metavar="FLEET.toml", help="the fleet file of the run (default: the one .toml file in DIR)"
    )
    return p


def _fleet_path(args) -> Path:
    if args.fleet:
        return Path(args.fleet)
    found = sorted(Path(args.folder).glob("*.toml"))
    if len(found) != 1:
        raise ValueError(
            f"{args.folder} holds {len(found) or 'no'} fleet file(s) (*.toml); name "
            "the run's fleet with --fleet FLEET.toml"
        )
    return found[0]


def main(argv: list[str], out=None) -> int:
    args = parser().parse_args(argv)  # before the imports below: --help needs none of them
    from corvane_kit.monitor.dashboard import Dashboard, PageError, parse_address
    from corvane_kit.monitor.fleet import FleetError, load_fleet

    out = out or sys.stdout

    def refuse(text: str, code: int) -> int:
        print(f"{PROG}: error: {text}", file=sys.stderr)
        return code

    if not Path(args.folder).is_dir():
        return refuse(f"{args.folder} is not a folder; name a monitor's output folder (its --out)", 2)
    try:
        address = parse_address(args.listen, "--listen")
        fleet = load_fleet(_fleet_path(args))
    except (ValueError, FleetError) as e:
        return refuse(str(e), 2)
    with StopFlag() as stop:
        try:
            page = Dashboard(fleet, args.folder, *address, option="--listen").start()
        except PageError as e:
            return refuse(str(e), 1)
        with page:
            print(page.announce(), file=out, flush=True)
            while not stop():
                time.sleep(0.1)
    print(f"{PROG}: stopped by {signal.Signals(stop()).name}", file=sys.stderr)
    return 128 + stop()
