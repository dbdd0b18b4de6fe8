"""The TEP demo: the simulated platform serves a shipped Tennessee Eastman record, each TEP soft
sensor is evaluated through Corvane.clean_main over a normal and a disturbed stretch, and the
debutanizer demo's report and plot come out.

    corvane-kit demo --plant tep [--fallback] [--plot PATH]
"""

from __future__ import annotations

import sys
import time

import numpy as np

from corvane_kit import report
from corvane_kit.deployment import corvane_for
from corvane_kit.platform.plant import instants
from corvane_kit.tep.records import SHIPPED_RECORDS, shipped_record
from corvane_kit.tep.sensors import soft_sensors
from corvane_kit.vocabulary import format_time

#: What the historian fallback asks for: the record's own three-minute period.
INTERVAL_MS = 180_000
#: Labelled stretches of each shipped record, in hours after its start.
PIECES = {
    "kinetics_drift": [("normal", 12.0, 48.0), ("drift", 54.0, 96.0)],
    "normal": [("test", 72.0, 96.0)],
}
# Readings near the 3000 kPa trip are not operation a soft sensor was trained for.
CONDITION = "[TEP.REACTOR_PRESSURE]<2950"


def time_pieces(plant, record: str) -> list[tuple[str, str, str]]:
    start_ms = next(iter(plant)).start_ms
    return [
        (label, format_time(start_ms + int(a * 3_600_000)), format_time(start_ms + int(b * 3_600_000)))
        for label, a, b in PIECES[record]
    ]


def evaluation_request(sensor, pieces) -> dict:
    """The clean_main request for one sensor: its inputs (type "0"), its analyzer (type "1")."""
    points = sensor.points
    limits = ["0"] * len(sensor.inputs) + ["1"]  # an analyzer reads a mole fraction: 0 < v < 100
    return {
        "point": ",".join(points),
        "type": ",".join(sensor.type_codes),
        "time": ";".join(f"{a},{b}" for _, a, b in pieces),
        "dead": ",".join("0" for _ in points),
        "limit": ",".join(limits),
        "uplow": ";" * len(sensor.inputs) + "0,100",
        "condition": CONDITION,
        "model": sensor.document(),
        "interval": INTERVAL_MS,
    }


def samples_per_piece(platform, plant, pieces, route_clean: bool) -> list[int]:
    """How many samples each time piece contributed, as the platform delivered them."""
    from corvane_kit.platform.cleaning import clean
    from corvane_kit.vocabulary import parse_time

    if not route_clean:
        return [len(instants(parse_time(a), parse_time(b), INTERVAL_MS)) for _, a, b in pieces]
    # The cleaning service's own rules, applied to the module's last query one piece at a time.
    params = [r for r in platform.requests if r.service == "cleaning"][-1].params_dict
    return [
        len(
            clean(plant, {**params, "SamplingTimePeriods": str([{"StartingTime": a, "TerminalTime": b}])})[
                "ClearData"
            ][0]
        )
        for _, a, b in pieces
    ]


def evaluate_all(corvane, platform, plant, sensors, pieces) -> list[dict]:
    runs = []
    for sensor in sensors:
        started = time.perf_counter()
        result = corvane.clean_main(evaluation_request(sensor, pieces))
        elapsed = time.perf_counter() - started
        counts = samples_per_piece(platform, plant, pieces, result["CleanOrNot"])
        runs.append(
            {
                "sensor": sensor,
                "result": result,
                "elapsed": elapsed,
                "counts": counts,
                "measured": np.asarray(result["sampleData"][-1], float),
                "predicted": np.asarray(result["reconData"][0], float),
            }
        )
    return runs


def piece_figures(runs, pieces) -> list[report.OutputFigures]:
    figures = []
    for run in runs:
        bounds = np.concatenate([[0], np.cumsum(run["counts"])])
        for (label, _, _), a, b in zip(pieces, bounds[:-1], bounds[1:], strict=True):
            figures.append(
                report.OutputFigures.of(
                    f"{run['sensor'].name} {label}", run["measured"][a:b], run["predicted"][a:b]
                )
            )
    return figures


def run(
    fallback=False,
    plot_path="corvane-tep-demo.png",
    out=sys.stdout,
    record="kinetics_drift",
    quiet_import=None,
) -> int:
    """Runs the demo; `quiet_import(importer, *args)` may wrap the import of Corvane, as in the
    debutanizer demo."""
    from corvane_kit.platform import SimulatedPlatform

    plant, sensors = shipped_record(record), soft_sensors()
    pieces = time_pieces(plant, record)
    with SimulatedPlatform(plant) as platform:
        if fallback:
            platform.set_fault("cleaning", "down")
        cfg = platform.config_values()
        with corvane_for(platform, quiet_import) as Corvane:
            runs = evaluate_all(Corvane, platform, plant, sensors, pieces)

        clean = [r["result"]["CleanOrNot"] for r in runs]
        route = "cleaning service" if all(clean) else "historian (fallback)" if not any(clean) else "mixed"
        figures = piece_figures(runs, pieces)
        lines = [
            (
                "plant record",
                f"TEP {record}: {len(plant)} points, one sample every 3 min, "
                + ", ".join(
                    f"{name} from hour {onset:g}"
                    for name, onset in SHIPPED_RECORDS[record].simulate_args["disturbances"]
                ),
            ),
            (
                "platform",
                f"historian {cfg['_ULO_IP']}:9000, cleaning {cfg['_CLEAN_IP']}"
                + (" (taken down)" if fallback else ""),
            ),
            ("route (CleanOrNot)", f"{', '.join(str(c) for c in clean)}: {route}"),
            ("requests sent", ", ".join(f"{k} {v}" for k, v in platform.request_counts().items())),
            ("time pieces", ", ".join(f"{label} {a[5:16]}..{b[5:16]}" for label, a, b in pieces)),
            (
                "samples per piece",
                ", ".join(str(n) for n in runs[0]["counts"])
                + (" (cleaning service: 5 min)" if all(clean) else " (3 min)"),
            ),
            (
                "SPE (scaled RMSE)",
                ", ".join(f"{r['sensor'].name} {float(r['result']['SPE']):.4f}" for r in runs),
            ),
            ("clean_main total", ", ".join(f"{r['sensor'].name} {r['elapsed'] * 1000:.0f} ms" for r in runs)),
        ]
        if len(pieces) == 2:
            ratios = [
                f"{a.name.split()[0]} x{b.rmse / a.rmse:.1f}"
                for a, b in zip(figures[0::2], figures[1::2], strict=True)
            ]
            lines.append((f"RMSE {pieces[1][0]} / {pieces[0][0]}", ", ".join(ratios)))
        print(
            report.format_report(
                f"Corvane soft-sensor evaluation: Tennessee Eastman ({record})", lines, figures
            ),
            file=out,
        )
        if plot_path:
            report.plot_or_say(
                plot_path,
                [r["sensor"].target for r in runs],
                [r["measured"] for r in runs],
                [r["predicted"] for r in runs],
                title=f"TEP soft sensors: measured vs reconstructed ({route})",
                boundaries=np.cumsum(runs[0]["counts"])[:-1].tolist(),
                out=out,
            )
    return 0
