"""DIR/windows.csv: one row per sensor window, appended as results arrive, read back to resume.

Rows are flushed one by one, so a run that stops loses nothing finished; a line cut short by a
stop is dropped when the file is read again. At the end of a run the file is rewritten, sorted,
with one row per window and the statuses the charts give. One run at a time writes into a folder
(`FolderLock`); a damaged file is refused with its line and what to do, never half read.
"""
from __future__ import annotations

import csv
import fcntl
import functools
import inspect
import io
import json
import math
import os
import re
from datetime import datetime
from pathlib import Path

from corvane_kit.files import FileRefused, read_bytes, read_text, writing

COLUMNS = ["sensor", "start", "end", "route", "samples", "spe", "rmse", "mae", "bias", "r2",
           "status", "error", "alarm_kind", "out_of_range", "t2", "t2_limit", "q", "q_limit",
           "contributors", "furthest", "beyond_normal"]
# Input figures: training-range share, the PCA statistics of the inputs and their limits.
INPUT_FIGURES = ("out_of_range", "t2", "t2_limit", "q", "q_limit")
FIGURES = ("spe", "rmse", "mae", "bias", "r2") + INPUT_FIGURES
STATE_FILE = "fleet-state.json"
LOCK_FILE = "monitor.lock"
_TIME_RE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")


class StoreError(RuntimeError):
    """The output folder cannot take this run: another run holds it, its results belong to other
    settings, or one of its files is damaged. The message is one line with what to do."""


class FolderLock:
    """Holds an output folder for one run: a second run into it is refused at once, naming the
    pid that holds it. The lock is an flock on DIR/monitor.lock, so the system drops it with the
    process however that ends; a lock file left by a killed run is simply taken over."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.path = self.folder / LOCK_FILE
        self._fd = None

    def __enter__(self) -> "FolderLock":
        try:
            self.folder.mkdir(parents=True, exist_ok=True)
            fd = None
            while fd is None:
                fd = self._take()
            os.ftruncate(fd, 0)
            os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
        except OSError as e:
            raise StoreError(f"{self.folder}: cannot be used as the output folder "
                             f"({e.strerror or e}); give another --out") from None
        self._fd = fd
        return self

    def _take(self) -> int | None:
        """The locked descriptor of the lock file, or None when the file went away meanwhile."""
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # The run that held the lock removes the file as it lets go: a file taken just then
            # is no longer the one in the folder, and the lock is taken again.
            mine = os.fstat(fd)
            try:
                here = os.stat(self.path)
            except FileNotFoundError:
                here = None
            if here is not None and (here.st_dev, here.st_ino) == (mine.st_dev, mine.st_ino):
                return fd
        except BlockingIOError:
            holder = os.pread(fd, 32, 0).decode("ascii", "replace").strip() or "unknown"
            os.close(fd)
            raise StoreError(f"{self.folder}: another monitor run (pid {holder}) is writing into "
                             "this folder; wait for it to end or give another --out") from None
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)
        return None

    def __exit__(self, *exc) -> None:
        if self._fd is not None:
            try:
                os.unlink(self.path)        # while still held: see __enter__
            except OSError:
                pass
            os.close(self._fd)
            self._fd = None


def holds_folder(argument: str):
    """Decorates a function that writes into the folder given as its parameter `argument`: each
    call holds that folder (`FolderLock`) from start to end."""
    def wrap(fn):
        signature = inspect.signature(fn)

        @functools.wraps(fn)
        def held(*args, **kwargs):
            with FolderLock(signature.bind(*args, **kwargs).arguments[argument]):
                return fn(*args, **kwargs)
        return held
    return wrap


def _damaged(path: Path, line: int | None, what: str) -> StoreError:
    where = f"{path}: line {line}: " if line else f"{path}: "
    fix = f"fix line {line} or move the file away" if line else "move the file away"
    if path.name == STATE_FILE:
        then = "the next run records the settings afresh"
    else:
        then = "its windows are then run again"
    return StoreError(f"{where}{what}; {fix} ({then})")


def _cell(value) -> str:
    if value is None:
        return ""
    if isinstance(value, float):
        return "" if math.isnan(value) else format(value, ".8g")
    return str(value)


def number(text: str) -> float:
    return float(text) if text not in ("", None) else math.nan


def _is_time(text: str) -> bool:
    """A "YYYY-MM-DD HH:MM:SS" text of a real date and time (as fast as a file of a million rows
    needs: the form by a pattern, the date by the C parser)."""
    if not _TIME_RE.fullmatch(text):
        return False
    try:
        datetime.fromisoformat(text)
    except ValueError:
        return False
    return True


def _row_fault(row: dict) -> str | None:
    """What is wrong with a row read back (None: nothing); every cell later read as a number or
    a time is checked here, so a damaged file is named with its line, not met later."""
    extra = row.get(None)
    if extra is not None or None in row.values():
        cells = len(COLUMNS) + len(extra) if extra else sum(v is not None for v in row.values())
        return f"has {cells} cells, the header {len(COLUMNS)}"
    if not row["sensor"]:
        return "the sensor cell is empty"
    for key in ("start", "end"):
        if not _is_time(row[key]):
            return f"{key} {row[key][:40]!r} is not a time \"YYYY-MM-DD HH:MM:SS\""
    if row["samples"] and not (row["samples"].isascii() and row["samples"].isdigit()):
        return f"samples {row['samples'][:40]!r} is not a whole number"
    for key in FIGURES:
        try:
            number(row[key])
        except ValueError:
            return f"{key} {row[key][:40]!r} is not a number"
    return None


class WindowStore:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.path = self.folder / "windows.csv"
        self._fh = None

    def _known(self) -> dict[str, str]:
        """The settings fingerprints recorded by earlier runs, by sensor name."""
        state = self.folder / STATE_FILE
        if not state.exists():
            return {}
        try:
            known = json.loads(read_text(state, "state file"))
        except FileRefused as e:
            raise _damaged(state, None, e.why) from None
        except json.JSONDecodeError as e:
            raise _damaged(state, e.lineno, f"not a state file ({e.msg})") from None
        except RecursionError:
            raise _damaged(state, None, "not a state file (nested too deeply)") from None
        if not isinstance(known, dict) or not all(isinstance(v, str) for v in known.values()):
            raise _damaged(state, None, "not a state file (an object of sensor names and their "
                           "settings fingerprints)")
        return known

    def check_fleet(self, fingerprints: dict[str, str]) -> None:
        """Refuses a folder whose results came from different settings of a sensor."""
        state = self.folder / STATE_FILE
        known = self._known()
        changed = sorted(n for n, fp in fingerprints.items() if n in known and known[n] != fp)
        if changed:
            raise StoreError(f"{self.folder}: results of sensor(s) {', '.join(changed)} were made "
                             "with other settings; use a new output folder")
        self.folder.mkdir(parents=True, exist_ok=True)
        tmp = state.with_suffix(".tmp")
        with writing(state, "state file", tmp):
            tmp.write_text(json.dumps({**known, **fingerprints}, indent=1, sort_keys=True))
            os.replace(tmp, state)

    def load(self) -> dict[tuple[str, str], dict]:
        """Rows by (sensor, start); a later row for a window replaces an earlier one."""
        if not self.path.exists():
            return {}
        try:
            data = read_bytes(self.path, "table")
        except FileRefused as e:
            raise _damaged(self.path, None, e.why) from None
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as e:
            line = data[: e.start].count(b"\n") + 1
            raise _damaged(self.path, line, f"not UTF-8 text (byte {e.start})") from None
        if data and not data.endswith(b"\n"):
            # A run stopped in the middle of a row: cut it off so the next append starts clean.
            text = text[: text.rfind("\n") + 1]
            with writing(self.path, "windows file"), open(self.path, "r+b") as fh:
                fh.truncate(len(text.encode("utf-8")))
        rows = {}
        reader = csv.DictReader(io.StringIO(text, newline=""))
        try:
            if reader.fieldnames and reader.fieldnames != COLUMNS:
                raise _damaged(self.path, 1, "not a windows file: the columns are "
                               f"{','.join(reader.fieldnames)[:80]}, not {','.join(COLUMNS)}")
            for row in reader:
                fault = _row_fault(row)
                if fault:
                    raise _damaged(self.path, reader.line_num, fault)
                rows[(row["sensor"], row["start"])] = row
        except csv.Error as e:
            # Raised while the next line is read, before the count moves on to it.
            raise _damaged(self.path, reader.line_num + 1, f"not a CSV row ({e})") from None
        return rows

    def append(self, row: dict) -> None:
        with writing(self.path, "windows file"):
            self._append(row)

    def _append(self, row: dict) -> None:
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
            fh, self._fh = self._fh, None
            with writing(self.path, "windows file"):
                fh.close()

    def rewrite(self, rows: list[dict]) -> None:
        self.close()
        tmp = self.path.with_suffix(".tmp")
        with writing(self.path, "windows file", tmp):
            with open(tmp, "w", newline="", encoding="utf-8") as fh:
                writer = csv.writer(fh, lineterminator="\n")
                writer.writerow(COLUMNS)
                for row in rows:
                    writer.writerow([_cell(row.get(c)) for c in COLUMNS])
            os.replace(tmp, self.path)
