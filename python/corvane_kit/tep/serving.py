"""The TEP plant for the platform's command line: a shipped record, or a simulation on request."""

from __future__ import annotations

from corvane_kit.platform.plant import PlantData
from corvane_kit.tep.generator import DEFAULT_START, parse_disturbance, simulate
from corvane_kit.tep.records import SHIPPED_RECORDS, shipped_record

DEFAULT_HOURS = 48.0


def plant_from_args(args) -> PlantData:
    """`serve --plant tep`: --record NAME serves a shipped record; --hours/--disturbance simulate
    (through the cache); neither serves the shipped normal-operation record."""
    simulating = args.hours is not None or args.disturbance
    if args.record and simulating:
        raise ValueError("--record serves a shipped record; it does not go with --hours or --disturbance")
    if not simulating:
        name = args.record or "normal"
        if name not in SHIPPED_RECORDS:
            raise ValueError(f"no shipped TEP record {name!r}; expected one of {sorted(SHIPPED_RECORDS)}")
        if args.start:
            raise ValueError("--start applies to a simulation; a shipped record keeps its own clock")
        return shipped_record(name)
    disturbances = [parse_disturbance(text) for text in args.disturbance]
    return simulate(
        DEFAULT_HOURS if args.hours is None else args.hours,
        disturbances=disturbances,
        seed=args.seed,
        start=args.start or DEFAULT_START,
    )
