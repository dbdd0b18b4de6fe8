"""`corvane-kit demo`: the main job end to end on the simulated platform (the debutanizer record
or the TEP soft sensors), or, with --live, a living TEP plant watched by the follow monitor."""

from __future__ import annotations

from corvane_kit.commands import WrongUsage, writable_target

DESCRIPTION = (
    "Start the simulated platform with the debutanizer record, evaluate the sample network "
    "through Corvane.clean_main, print a report and write a plot."
)
LIVE_SPEED = 360.0  # a plant hour in 10 s
LIVE_FAULT = "idv_04@2"  # reactor cooling-water inlet temperature step, plant hour 2
LIVE_SEED = 3


def add_arguments(demo) -> None:
    demo.add_argument(
        "--plant",
        choices=("debutanizer", "tep"),
        default="debutanizer",
        help="debutanizer: the sample network on the debutanizer record; tep: the "
        "TEP soft sensors on the shipped kinetics-drift record",
    )
    demo.add_argument(
        "--fallback", action="store_true", help="take the cleaning service down to show the history fallback"
    )
    demo.add_argument("--data", help="plant table file (default: the packaged debutanizer record)")
    demo.add_argument("--plot", default="corvane-demo.png", help="PNG file to write (default: %(default)s)")
    demo.add_argument("--no-plot", action="store_true", help="write no plot")
    live = demo.add_argument_group("live demo (with --live)")
    live.add_argument(
        "--live",
        action="store_true",
        help="a living TEP plant with a fault, the follow monitor and its live page",
    )
    live.add_argument(
        "--speed", type=float, default=LIVE_SPEED, help="plant seconds per second (default: %(default)g)"
    )
    live.add_argument(
        "--disturbance",
        action="append",
        metavar="idv_XX@H",
        help=f"disturbance at plant hour H after serving starts (repeatable; default {LIVE_FAULT})",
    )
    live.add_argument("--seed", type=int, default=LIVE_SEED, help="simulation seed (default: %(default)s)")
    live.add_argument(
        "--page",
        default="127.0.0.1:0",
        metavar="HOST:PORT",
        help="where the live page listens (default: a free port on 127.0.0.1)",
    )
    live.add_argument("--hours", type=float, help="stop after this many plant hours (default: at Ctrl-C)")
    live.add_argument("--workers", type=int, default=3, help="monitor workers (default: %(default)s)")
    live.add_argument(
        "--out",
        help="keep the fleet and results in this folder (default: a temporary one, removed at the end)",
    )


def run(args) -> int:
    from corvane_kit.deployment import quiet_import

    if args.live:
        from corvane_kit.tep import live_demo

        args.disturbance = args.disturbance or [LIVE_FAULT]
        return live_demo.run(args)
    plot = None if args.no_plot else args.plot
    if plot:
        writable_target("--plot", plot)
    if args.plant == "tep":
        if args.data:
            raise WrongUsage("--data is for the debutanizer demo; --plant tep serves its own record")
        from corvane_kit.tep import demo as tep_demo

        return tep_demo.run(args.fallback, plot, quiet_import=quiet_import)
    from corvane_kit import demo

    return demo.run(args.data, args.fallback, plot, quiet_import=quiet_import)
