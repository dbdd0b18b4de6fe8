"""The fleet file for following a living TEP plant: the shipped soft sensors, their baseline taken
from the shipped `normal` record (the plant's own normal operation, before the live run)."""

from __future__ import annotations

import json
from pathlib import Path

from corvane_kit.files import writing

HOUR_MS = 3_600_000


def write_live_fleet(
    folder,
    ulo_ip: str,
    clean_ip: str,
    *,
    webhook: str | None = None,
    baseline_h=(12, 96),
    window: str = "2h",
    step: str = "10m",
    grace: str = "3m",
    sensors=None,
    normal=None,
    sample_alarms: bool = True,
) -> Path:
    """Writes folder/fleet.toml (and the model documents beside it) for the platform at
    `ulo_ip`/`clean_ip`; the baseline windows are hours `baseline_h` of the `normal` record;
    `normal` the records the limits pool beside it (default: the example fleet's).

    A live monitor judges each window's samples one by one and its windows step by `step`: it
    tells that the inputs left normal operation at the first window's close after the sample
    that did, within `step` plus the grace, not at the end of a `window` that holds it."""
    from corvane_kit import tep
    from corvane_kit.monitor.examples import tep_fleet_text

    folder = Path(folder)
    record = tep.shipped_record("normal")
    start = min(p.start_ms for p in record)
    alerts = f"\n[alerts]\nwebhook = {json.dumps(webhook)}\n" if webhook else ""
    text = tep_fleet_text(
        folder,
        "The TEP soft sensors on a living plant; their limits come from the normal record.",
        f"ulo_ip = {json.dumps(ulo_ip)}\nclean_ip = {json.dumps(clean_ip)}\n",
        (start + baseline_h[0] * HOUR_MS, start + baseline_h[1] * HOUR_MS),
        next(iter(record)).period_ms,
        window,
        f'\n[follow]\nbaseline_plant = "tep:normal"\ngrace = {json.dumps(grace)}\n{alerts}',
        sensors,
        normal,
        step,
        sample_alarms,
    )
    path = folder / "fleet.toml"
    with writing(path, "fleet file"):
        path.write_text(text)
    return path
