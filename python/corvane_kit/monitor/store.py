"""DIR/windows.csv: one row per sensor window, appended as results arrive, read back to resume.

Rows are flushed one by one, so a run that stops loses nothing finished; a line cut short by a
stop is dropped when the file is read again. At the end of a run the file is rewritten, sorted,
with one row per window and the statuses the charts give.
"""
from __future__ import annotations

import csv
import io
import json
import math
import os
from pathlib import Path

COLUMNS = ["sensor", "start", "end", "route", "samples", "spe", "rmse", "mae", "bias", "r2",
           "status", "error", "alarm_kind", "out_of_range", "t2", "t2_limit", "q", "q_limit",
           "contributors", "furthest"]
# Input figures: training-range share, the PCA statistics of the inputs and their limits.
INPUT_FIGURES = ("out_of_range", "t2", "t2_limit", "q", "q_limit")
FIGURES = ("spe", "rmse", "mae", "bias", "r2") + INPUT_FIGURES
STATE_FILE = "fleet-state.json"


class StoreError(RuntimeError):
    """The output folder holds results that do not belong to this fleet."""


def _cell(value) -> str:
    if value is None:
        return ""
    if isinstance(value, float):
        return "" if math.isnan(value) else format(value, ".8g")
    return str(value)


def number(text: str) -> float:
    return float(text) if text not in ("", None) else math.nan


class WindowStore:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.path = self.folder / "windows.csv"
        self._fh = None

    def check_fleet(self, fingerprints: dict[str, str]) -> None:
        """Refuses a folder whose results came from different settings of a sensor."""
        state = self.folder / STATE_FILE
        known = json.loads(state.read_text()) if state.exists() else {}
        changed = sorted(n for n, fp in fingerprints.items() if n in known and known[n] != fp)
        if changed:
            raise StoreError(f"{self.folder}: results of sensor(s) {', '.join(changed)} were made "
                             "with other settings; use a new output folder")
        self.folder.mkdir(parents=True, exist_ok=True)
        tmp = state.with_suffix(".tmp")
        tmp.write_text(json.dumps({**known, **fingerprints}, indent=1, sort_keys=True))
        os.replace(tmp, state)

    def load(self) -> dict[tuple[str, str], dict]:
        """Rows by (sensor, start); a later row for a window replaces an earlier one."""
        if not self.path.exists():
            return {}
        data = self.path.read_bytes()
        if data and not data.endswith(b"\n"):
            # A run stopped in the middle of a row: cut it off so the next append starts clean.
            data = data[: data.rfind(b"\n") + 1]
            with open(self.path, "r+b") as fh:
                fh.truncate(len(data))
        rows = {}
        reader = csv.DictReader(io.StringIO(data.decode("utf-8")))
        if reader.fieldnames and reader.fieldnames != COLUMNS:
            raise StoreError(f"{self.path}: not a windows file (columns {reader.fieldnames})")
        for row in reader:
            if None in row or any(v is None for v in row.values()):
                continue
            rows[(row["sensor"], row["start"])] = row
        return rows

    def append(self, row: dict) -> None:
        if self._fh is None:
            self.folder.mkdir(parents=True, exist_ok=True)
            new = not self.path.exists() or self.path.stat().st_size == 0
            self._fh = open(self.path, "a", newline="", encoding="utf-8")
            self._writer = csv.writer(self._fh, lineterminator="\n")
            if new:
                self._writer.writerow(COLUMNS)
        self._writer.writerow([_cell(row.get(c)) for c in COLUMNS])
        self._fh.flush()

    def close(self) -> None:
        if self._fh is not None:
            self._fh.close()
            self._fh = None

    def rewrite(self, rows: list[dict]) -> None:
        self.close()
        tmp = self.path.with_suffix(".tmp")
        with open(tmp, "w", newline="", encoding="utf-8") as fh:
            writer = csv.writer(fh, lineterminator="\n")
            writer.writerow(COLUMNS)
            for row in rows:
                writer.writerow([_cell(row.get(c)) for c in COLUMNS])
        os.replace(tmp, self.path)
