"""The main job end to end: the simulated platform serves the real debutanizer record, the
sample network is evaluated through Corvane.clean_main, and a short report and a plot come out.

    corvane-kit demo [--fallback] [--data FILE] [--plot PATH]
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

from corvane_kit import data_path, report
from corvane_kit.deployment import corvane_for

# Readable tags for the record's columns, in the order of the sample model's inputs and output.
TAGS = {
    "u1": "DB.TOP_TEMP",
    "u2": "DB.TOP_PRESS",
    "u3": "DB.REFLUX_FLOW",
    "u4": "DB.NEXT_FLOW",
    "u5": "DB.TRAY6_TEMP",
    "u6": "DB.BOTTOM_TEMP1",
    "u7": "DB.BOTTOM_TEMP2",
    "y": "DB.C4_BOTTOMS",
}
START = "2026-01-05 00:00:00"  # first row of the record; one row every five minutes
PERIOD_MS = 300000
# Three pieces inside the chronological test split of the sample model (rows 1675 and after).
TIME_PIECES = [
    ("2026-01-10 20:00:00", "2026-01-11 08:00:00"),
    ("2026-01-11 12:00:00", "2026-01-12 00:00:00"),
    ("2026-01-12 06:00:00", "2026-01-13 06:00:00"),
]


def evaluation_request(model_text: str) -> dict:
    tags = list(TAGS.values())
    return {
        "point": ",".join(tags),
        "type": "0,0,0,0,0,0,0,1",
        "time": ";".join(f"{a},{b}" for a, b in TIME_PIECES),
        # Top temperature sticks now and then: its frozen stretches are cleaned out.
        "dead": "1,0,0,0,0,0,0,0",
        # Readings at the ends of the scaled range are clipped instruments: keep 0 < v < 1.
        "limit": "1,0,0,0,0,0,0,1",
        "uplow": "0,1;;;;;;;0,1",
        "condition": f"[{TAGS['u3']}]>=0.05",
        "model": model_text,
        "interval": PERIOD_MS,
    }


def piece_text(start: str, end: str) -> str:
    """A time piece in short form: "01-11 12:00..18:00" within a day, else with the end's date."""
    return f"{start[5:16]}..{end[11:16] if end[:10] == start[:10] else end[5:16]}"


def samples_per_piece(platform, plant, route_clean: bool) -> list[int]:
    """How many samples each time piece contributed, as the platform delivered them."""
    from corvane_kit.platform.cleaning import clean
    from corvane_kit.vocabulary import parse_time

    if not route_clean:
        return [(parse_time(b) - parse_time(a) + PERIOD_MS - 1) // PERIOD_MS for a, b in TIME_PIECES]
    # The cleaning service's own rules, applied to the module's query one piece at a time.
    params = [r for r in platform.requests if r.service == "cleaning"][-1].params_dict
    return [
        len(
            clean(plant, {**params, "SamplingTimePeriods": str([{"StartingTime": a, "TerminalTime": b}])})[
                "ClearData"
            ][0]
        )
        for a, b in TIME_PIECES
    ]


def run(data=None, fallback=False, plot_path="corvane-demo.png", out=sys.stdout, quiet_import=None) -> int:
    """Runs the demo; `quiet_import(importer, *args)` may wrap the import of Corvane (the
    command line parks TensorFlow's native start-up lines with it)."""
    from corvane_kit.platform import PlantData, SimulatedPlatform

    data = Path(data) if data else data_path("debutanizer.txt")
    plant = PlantData.from_table(data, start=START, period_ms=PERIOD_MS, names=TAGS)
    model_text = data_path("debutanizer_model.json").read_text()
    with SimulatedPlatform(plant) as platform:
        if fallback:
            platform.set_fault("cleaning", "down")
        cfg = platform.config_values()
        with corvane_for(platform, quiet_import) as Corvane:
            started = time.perf_counter()
            result = Corvane.clean_main(evaluation_request(model_text))
            elapsed = time.perf_counter() - started
        counts = samples_per_piece(platform, plant, result["CleanOrNot"])

        tags = list(TAGS.values())
        measured = [result["sampleData"][tags.index(TAGS["y"])]]
        outputs = report.figures_per_output([TAGS["y"]], measured, result["reconData"])
        route = "cleaning service" if result["CleanOrNot"] else "historian (fallback)"
        lines = [
            ("plant record", f"{data.name}: {len(plant)} points, one sample every 5 min"),
            (
                "platform",
                f"historian {cfg['_ULO_IP']}:{platform.historian_port}, "
                f"cleaning {cfg['_CLEAN_IP']}" + (" (taken down)" if fallback else ""),
            ),
            ("route (CleanOrNot)", f"{result['CleanOrNot']}: {route}"),
            ("requests sent", ", ".join(f"{k} {v}" for k, v in platform.request_counts().items())),
            (
                "samples per piece",
                ", ".join(f"{piece_text(a, b)}: {n}" for (a, b), n in zip(TIME_PIECES, counts, strict=True)),
            ),
            ("SPE (scaled RMSE)", f"{float(result['SPE']):.5f}"),
            ("time1 (build+load)", f"{result['time1'] * 1000:.1f} ms"),
            ("time2 (prediction)", f"{result['time2'] * 1000:.1f} ms"),
            ("clean_main total", f"{elapsed * 1000:.1f} ms"),
        ]
        print(
            report.format_report("Corvane soft-sensor evaluation: debutanizer C4 content", lines, outputs),
            file=out,
        )
        if plot_path:
            bounds = np.cumsum(counts)[:-1].tolist()
            report.plot_or_say(
                plot_path,
                [TAGS["y"]],
                measured,
                result["reconData"],
                title=f"{TAGS['y']}: measured vs reconstructed ({route})",
                boundaries=bounds,
                out=out,
            )
    return 0
