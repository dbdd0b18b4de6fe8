"""False alarms and detection delay of the fleet monitor on TEP: the example fleet (every shipped
soft sensor, 2-hour windows, baseline hours 12-48) over the shipped normal record, the shipped
kinetics-drift record (idv_13 from hour 48) and, with --simulate, further normal and drift runs of
other seeds made by the TEP generator (tep-studio; cached after the first run).

    python bench/monitor_tep_figures.py [--workers 4] [--simulate 3,4] [--days 7]

Prints, per run and sensor: windows watched after the baseline, windows in alarm and alarm
episodes before the disturbance (false alarms), and the delay from the disturbance's onset to the
end of the first window in alarm.
"""

from __future__ import annotations

import argparse
import io
import os
import sys
import tempfile
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
HOUR_MS = 3_600_000


def episodes(flags: list[bool]) -> int:
    return sum(1 for i, f in enumerate(flags) if f and (i == 0 or not flags[i - 1]))


def evaluate(name, plant, onset_h, client, out, stream) -> None:
    from corvane_kit.monitor.assessment import assess_folder
    from corvane_kit.monitor.engine import monitor
    from corvane_kit.monitor.examples import tep as tep_fleet
    from corvane_kit.monitor.fleet import load_fleet
    from corvane_kit.platform import SimulatedPlatform, parse_time

    folder = Path(out) / name
    path, start, end = tep_fleet(folder, "normal")
    with SimulatedPlatform(plant) as platform:
        cfg = platform.config_values()
        start = min(p.start_ms for p in plant)
        end = min(p.end_ms for p in plant)
        text = path.read_text().replace(
            'plant = "tep:normal"', f'ulo_ip = "{cfg["_ULO_IP"]}"\nclean_ip = "{cfg["_CLEAN_IP"]}"'
        )
        text = text.split("[defaults]")[0] + "[defaults]" + _rebase(text.split("[defaults]")[1], start)
        path.write_text(text)
        summary_fleet = load_fleet(path)
        summary = monitor(summary_fleet, start, end, folder, client=client, progress_stream=io.StringIO())
    onset = start + onset_h * HOUR_MS if onset_h is not None else None
    for a in assess_folder(folder, summary_fleet, summary.normal):
        watched = [
            (r, st)
            for r, st in zip(a.rows, a.states, strict=True)
            if not a.sensor.in_baseline(parse_time(r["start"]), parse_time(r["end"]))
            and parse_time(r["start"]) >= a.sensor.baseline[1]
        ]
        normal = [(r, st) for r, st in watched if onset is None or parse_time(r["end"]) <= onset]
        after = [(r, st) for r, st in watched if onset is not None and parse_time(r["end"]) > onset]
        flags = [st is not None and st.alarm for _, st in normal]
        first = next((r for r, st in after if st is not None and st.alarm), None)
        delay = (
            f"{(parse_time(first['end']) - onset) / HOUR_MS:5.0f} h"
            if first
            else ("  none" if onset is not None else "     -")
        )
        alarmed_after = sum(1 for _, st in after if st is not None and st.alarm)
        print(
            f"{name:<22} {a.sensor.name:<10} {len(normal) * 2:>6} h {sum(flags):>7} "
            f"{episodes(flags):>9} {delay:>9} {alarmed_after:>4}/{len(after):<4} "
            f"{a.status.status}",
            file=stream,
            flush=True,
        )


def _rebase(defaults: str, start: int) -> str:
    """Baseline hours 12-48 of the run at hand."""
    from corvane_kit.platform import format_time

    lines = []
    for line in defaults.splitlines():
        if line.startswith("baseline ="):
            line = (
                f'baseline = ["{format_time(start + 12 * HOUR_MS)}", "{format_time(start + 48 * HOUR_MS)}"]'
            )
        lines.append(line)
    return "\n".join(lines) + "\n"


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--simulate", default="", help="seeds of further simulated runs, e.g. 3,4")
    ap.add_argument("--days", type=float, default=7.0, help="length of the simulated runs")
    args = ap.parse_args(argv)

    from corvane_kit import tep
    from corvane_kit.monitor.engine import dask_client

    runs = [
        ("shipped normal", tep.shipped_record("normal"), None),
        ("shipped kinetics_drift", tep.shipped_record("kinetics_drift"), 48),
    ]
    for seed in filter(None, args.simulate.split(",")):
        hours = args.days * 24
        runs.append(
            (
                f"seed {seed} normal {args.days:g} d",
                tep.simulate(hours, disturbances=(("idv_08", 0.0),), seed=int(seed)),
                None,
            )
        )
        runs.append(
            (
                f"seed {seed} idv_13 @48 h",
                tep.simulate(hours, disturbances=(("idv_08", 0.0), ("idv_13", 48.0)), seed=int(seed)),
                48,
            )
        )
    print(
        f"{'run':<22} {'sensor':<10} {'normal':>8} {'alarmed':>7} {'episodes':>9} {'delay':>9} "
        f"{'alarm/after':>9} status"
    )
    with tempfile.TemporaryDirectory() as out, dask_client(workers=args.workers) as client:
        for name, plant, onset in runs:
            evaluate(name.replace(" ", "_"), plant, onset, client, out, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
