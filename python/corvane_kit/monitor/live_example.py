"""The fleet file for following a living TEP plant: the shipped soft sensors, their baseline taken
from the shipped `normal` record (the plant's own normal operation, before the live run)."""
from __future__ import annotations

import json
from pathlib import Path

from corvane_kit.platform.plant import format_time

HOUR_MS = 3_600_000


def write_live_fleet(folder, ulo_ip: str, clean_ip: str, *, webhook: str | None = None,
                     baseline_h=(12, 96), window: str = "2h", grace: str = "3m",
                     sensors=None) -> Path:
    """Writes folder/fleet.toml (and the model documents beside it) for the platform at
    `ulo_ip`/`clean_ip`; the baseline windows are hours `baseline_h` of the `normal` record."""
    from corvane_kit import tep
    from corvane_kit.monitor.examples import _sensor_block

    folder = Path(folder)
    (folder / "models").mkdir(parents=True, exist_ok=True)
    record = tep.shipped_record("normal")
    start = min(p.start_ms for p in record)
    period = next(iter(record)).period_ms
    blocks = []
    for s in tep.soft_sensors():
        if sensors is not None and s.name not in sensors:
            continue
        (folder / "models" / f"{s.name}.json").write_text(s.document())
        blocks.append(_sensor_block(s.name, f"models/{s.name}.json", s.points,
                                    [int(t) for t in s.type_codes]))
    alerts = f"\n[alerts]\nwebhook = {json.dumps(webhook)}\n" if webhook else ""
    text = (
        "# The TEP soft sensors on a living plant; their limits come from the normal record.\n"
        f"[platform]\nulo_ip = {json.dumps(ulo_ip)}\nclean_ip = {json.dumps(clean_ip)}\n\n"
        f"[follow]\nbaseline_plant = \"tep:normal\"\ngrace = {json.dumps(grace)}\n{alerts}\n"
        f"[defaults]\nwindow = {json.dumps(window)}\nstep = {json.dumps(window)}\n"
        f"baseline = [\"{format_time(start + baseline_h[0] * HOUR_MS)}\", "
        f"\"{format_time(start + baseline_h[1] * HOUR_MS)}\"]\ninterval = {period}\n"
        "condition = \"()\"\n\n" + "\n".join(blocks))
    path = folder / "fleet.toml"
    path.write_text(text)
    return path
