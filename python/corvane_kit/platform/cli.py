"""Command line of the standalone simulated platform (`corvane-kit serve`, or `python -m
corvane_kit.platform`): serve a plant until SIGINT or SIGTERM."""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import TYPE_CHECKING

from corvane_kit.signals import StopFlag
from corvane_kit.vocabulary import DEFAULT_PERIOD_MS, HISTORIAN_PORT, format_period, format_time

if TYPE_CHECKING:
    from .plant import PlantData

# The debutanizer record shipped with the package, unless the environment names another table.
DEFAULT_DATA = os.environ.get(
    "CORVANE_PLANT_DATA", str(Path(__file__).resolve().parents[1] / "data" / "debutanizer.txt")
)
DEFAULT_START = "2026-01-05 00:00:00"
DESCRIPTION = "Simulated plant historian and cleaning service, serving a plant record."


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number (0 to 65535)")
    return port


# The living plant's own default (tep.live.DEFAULT_SEED), spelled out so that --help loads no
# simulator; a test checks the two agree.
TEP_SEED = 3


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--host",
        metavar="ADDR",
        help="address to listen on, any address of this machine, IPv4 or IPv6 "
        "(default: pick a free loopback address 127.x.y.z)",
    )
    p.add_argument(
        "--port",
        type=_port,
        default=HISTORIAN_PORT,
        help="the historian's port (default: %(default)s, the only one Corvane asks; "
        "another port serves other clients)",
    )
    p.add_argument(
        "--cleaning-port",
        type=_port,
        default=0,
        metavar="PORT",
        help="the cleaning service's port (default: a free one, printed in _CLEAN_IP)",
    )
    p.add_argument(
        "--data",
        default=DEFAULT_DATA,
        help="whitespace-separated table with a header line (default: %(default)s)",
    )
    p.add_argument(
        "--plant",
        choices=("debutanizer", "tep"),
        default="debutanizer",
        help="debutanizer: the --data table; tep: the Tennessee Eastman process "
        "(a shipped record, or a simulation with --hours/--disturbance)",
    )
    p.add_argument(
        "--start",
        help='time of the first row, "YYYY-MM-DD HH:MM:SS" or ISO 8601, UTC '
        "unless an offset is given "
        f"(default: {DEFAULT_START}; TEP: the record's own)",
    )
    p.add_argument("--period-ms", type=int, default=DEFAULT_PERIOD_MS, help="milliseconds per row")
    p.add_argument("--names", default="", help="rename columns to tags: u1=TAG1,u2=TAG2")
    p.add_argument("--prefix", default="", help="text put in front of every point name")
    p.add_argument(
        "--write-config",
        metavar="DIR",
        help="also write the deployment a host imports Corvane with: DIR/config.py "
        "(the addresses) and DIR/Lutrine.py (created if missing)",
    )
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    tep = p.add_argument_group("TEP (with --plant tep)")
    tep.add_argument(
        "--record",
        help="serve this shipped record (default: normal, unless "
        "--hours or --disturbance asks for a simulation)",
    )
    tep.add_argument("--hours", type=float, help="simulate this many hours (default 48)")
    tep.add_argument(
        "--disturbance",
        action="append",
        default=[],
        metavar="idv_XX@H",
        help="switch disturbance idv_XX on at hour H (repeatable; idv_XX alone: from 0)",
    )
    tep.add_argument("--seed", type=int, default=TEP_SEED, help="simulation seed (default: %(default)s)")
    tep.add_argument(
        "--live",
        action="store_true",
        help="a living plant: simulated forward on a clock, the services answer only "
        "up to its now; --disturbance hours count from the start of serving",
    )
    tep.add_argument(
        "--speed",
        type=float,
        default=1.0,
        help="with --live: plant seconds per second (default: %(default)s)",
    )
    p.set_defaults(prog=p.prog)


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m corvane_kit.platform", description=DESCRIPTION)
    add_arguments(p)
    return p


def load_plant(args) -> PlantData:
    """The plant the arguments name (loaded or simulated here: the parser needs none of it)."""
    from .plant import PlantData, parse_names

    if args.plant == "tep":
        from corvane_kit.tep.serving import plant_from_args

        return plant_from_args(args)
    return PlantData.from_table(
        args.data, args.start or DEFAULT_START, args.period_ms, parse_names(args.names), args.prefix
    )


def record_span(plant: PlantData) -> str:
    """The time the record covers, as a host's requests must name it."""
    first = min(p.start_ms for p in plant)
    last = max(p.end_ms for p in plant)
    periods = sorted({p.period_ms for p in plant})
    every = " or ".join(format_period(ms) for ms in periods)
    return f"{format_time(first)} to {format_time(last)} UTC (end exclusive), one sample every {every}"


def run(args) -> int:
    prog = getattr(args, "prog", "corvane-kit serve")
    if args.live:
        if args.plant != "tep":
            print(f"{prog}: --live needs --plant tep", file=sys.stderr)
            return 2
        from corvane_kit.tep.live import serve_live

        return serve_live(args)
    try:
        plant = load_plant(args)
    except (OSError, ValueError, KeyError, ImportError, RuntimeError) as exc:
        print(f"{prog}: {exc}", file=sys.stderr)
        return 2
    if args.write_config:
        # Checked before the platform starts, so "ready" is never printed for a deployment that
        # cannot be written.
        problem = _unwritable(Path(args.write_config))
        if problem:
            print(f"{prog}: --write-config {args.write_config}: {problem}", file=sys.stderr)
            return 2
    with StopFlag() as stop:
        return _serve(args, prog, plant, stop)


def _serve(args, prog: str, plant: PlantData, stop: StopFlag) -> int:
    from corvane_kit.deployment import write_deployment

    from .server import CLEANING, AddressInUse, SimulatedPlatform

    try:
        platform = SimulatedPlatform(
            plant, args.host, historian_port=args.port, cleaning_port=args.cleaning_port, verbose=args.verbose
        )
        with platform:
            written = None
            if args.write_config:
                cfg = platform.config_values()
                written = write_deployment(args.write_config, cfg["_ULO_IP"], cfg["_CLEAN_IP"])
            print(platform.config_text(), end="")
            if platform.historian_port != HISTORIAN_PORT:
                print(
                    f"# historian on port {platform.historian_port}: Corvane itself asks on "
                    f"{HISTORIAN_PORT} only"
                )
            print(f"# record: {record_span(plant)}")
            if written:
                print(f"# wrote {written / 'config.py'} and {written / 'Lutrine.py'}")
            print("# serving until Ctrl-C (or SIGTERM)")
            # Last: the line that says the platform is ready.
            print("# points: " + " ".join(plant.names))
            sys.stdout.flush()
            while not stop.wait(0.5):
                pass
    except KeyboardInterrupt:
        pass
    except AddressInUse as exc:
        option = "--cleaning-port" if exc.service == CLEANING else "--port"
        print(
            f"{prog}: {exc}; choose another address with --host or another port with {option}",
            file=sys.stderr,
        )
        return 1
    except OSError as exc:
        where = f" {args.host}" if args.host else ""
        print(
            f"{prog}: cannot listen on{where}: {exc.strerror or exc}; name an address of this "
            "machine with --host",
            file=sys.stderr,
        )
        return 1
    return 0


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return run(args)
    except KeyboardInterrupt:  # Ctrl-C while a TEP record is being simulated
        return 130


def _unwritable(folder: Path) -> str | None:
    """Why the deployment files cannot go into `folder` (created when missing), or None."""
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        return exc.strerror or str(exc)
    if not os.access(folder, os.W_OK):
        return "the folder is not writable"
    return None
