"""`corvane-kit demo --live`: a living TEP plant with a fault on the way, the follow monitor and its
live page, all in this process; prints the page's address and every alert until Ctrl-C."""

from __future__ import annotations

import contextlib
import sys
import tempfile
from pathlib import Path


def run(args, out=None) -> int:
    from corvane_kit.deployment import quiet_import
    from corvane_kit.monitor.dashboard import PageError, check_listen, parse_address
    from corvane_kit.monitor.fleet import load_fleet
    from corvane_kit.monitor.follow import follow
    from corvane_kit.monitor.live_example import write_live_fleet
    from corvane_kit.platform import SimulatedPlatform
    from corvane_kit.tep.generator import parse_disturbance
    from corvane_kit.tep.live import LivePlant
    from corvane_kit.tep.records import QUICK_NORMAL_RECORDS

    out = out or sys.stdout
    try:
        page = parse_address(args.page)
        if args.hours is not None and not args.hours > 0:
            raise ValueError("--hours must be a positive number of plant hours")
        if args.workers < 1:
            raise ValueError("--workers must be at least 1")
        plant = LivePlant(
            speed=args.speed,
            seed=args.seed,
            log=lambda t: print(t, file=out, flush=True),
            disturbances=[parse_disturbance(t) for t in args.disturbance],
        )
    except (ValueError, TypeError) as e:
        print(f"corvane-kit demo: error: {str(e).replace('--serve-report', '--page')}", file=sys.stderr)
        return 2
    try:
        # The plant settles for a while first: a busy address is said before that, not after.
        check_listen(*page)
    except PageError as e:
        print(f"corvane-kit demo: {e}", file=sys.stderr)
        return 1
    with contextlib.ExitStack() as stack:
        folder = (
            Path(args.out)
            if args.out
            else Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="corvane-live-demo-")))
        )
        platform = stack.enter_context(SimulatedPlatform(plant.data))
        # The demo's first start evaluates the normal windows before it follows.
        fleet_path = write_live_fleet(
            folder / "fleet", platform.ulo_ip, platform.clean_ip, normal=QUICK_NORMAL_RECORDS
        )
        fleet = quiet_import(load_fleet, fleet_path)
        print(
            "Corvane live demo: the TEP soft sensors on a living plant\n"
            f"platform   historian {platform.ulo_ip}:9000, cleaning {platform.clean_ip}\n"
            f"fleet      {fleet_path} (limits from the shipped normal record)\n"
            f"results    {folder / 'out'}\nsettling the plant ...",
            file=out,
            flush=True,
        )
        stack.enter_context(plant)
        print(plant.describe(), file=out, flush=True)
        until = plant.serving_ms + int(args.hours * 3_600_000) if args.hours else None
        follow(
            fleet,
            folder / "out",
            workers=args.workers,
            from_ms=plant.serving_ms,
            serve_report=page,
            until_ms=until,
            stream=out,
        )
    return 0
