"""The output folder's windows: one row per sensor and window start in DIR/windows.sqlite (SQLite,
WAL), each sensor's chart state beside them, and DIR/windows.csv appended as rows are assessed.

The database is the truth. One run writes (it holds the folder: `FolderLock`), any number read at
once (the live page, `monitor export`). A row is committed as it is appended, so a run killed at any
moment loses only the windows still being evaluated; bulk loads commit in chunks of `CHUNK` rows.
The table's checks refuse what no run writes (an unknown status, an infinite figure, a NUL in a
cell, a time that is no date). windows.csv keeps the columns users and scripts read; it is never
rewritten whole in a run, only rebuilt from the database when it is missing or was changed by
someone else, with a line saying so. A folder of an earlier version (windows.csv alone) is taken
over on its first run, every row kept, or refused with the line of the file that is damaged.
"""

from __future__ import annotations

import contextlib
import csv
import errno
import fcntl
import functools
import hashlib
import inspect
import io
import json
import math
import os
import re
import sqlite3
import sys
from datetime import datetime
from pathlib import Path
from typing import ClassVar

from corvane_kit.files import FileRefused, WriteFailed, read_bytes, read_text, writing
from corvane_kit.monitor import alarms

COLUMNS = [
    "sensor",
    "start",
    "end",
    "route",
    "samples",
    "spe",
    "rmse",
    "mae",
    "bias",
    "r2",
    "status",
    "error",
    "alarm_kind",
    "out_of_range",
    "t2",
    "t2_limit",
    "q",
    "q_limit",
    "contributors",
    "furthest",
    "beyond_normal",
    "inputs_alarm_at",
]
# The columns of windows.csv before a window said when in it its inputs alarmed: such a folder is
# taken over (or its database upgraded) with that cell empty.
EARLIER_COLUMNS = COLUMNS[: COLUMNS.index("inputs_alarm_at")]
# Input figures: training-range share, the PCA statistics of the inputs and their limits.
INPUT_FIGURES = ("out_of_range", "t2", "t2_limit", "q", "q_limit")
FIGURES = ("spe", "rmse", "mae", "bias", "r2", *INPUT_FIGURES)
STATUSES = ("ok", "alarm", "failed", "no-data")
# The kinds of alarm the tables of a store made before they were recorded in it take.
EARLIER_KINDS = ("residual", "inputs")
STATE_FILE = "fleet-state.json"
LOCK_FILE = "monitor.lock"
DB_FILE = "windows.sqlite"
CSV_FILE = "windows.csv"
# Rows per transaction of a bulk load (a take-over): the memory it holds stays flat.
CHUNK = 5000
_TIME_RE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")


class StoreError(RuntimeError):
    """The output folder cannot take this run: another run holds it, its results belong to other
    settings, or one of its files is damaged. The message is one line with what to do."""


class FolderLock:
    """Holds an output folder for one run: a second run into it is refused at once, naming the
    pid that holds it. The lock is an flock on DIR/monitor.lock, so the system drops it with the
    process however that ends; a lock file left by a killed run is simply taken over.

    A run made of steps that each take the folder (a follow run's batches) holds it for its whole
    life and lends it to them (`lend`): one step at a time takes it, and it is never let go
    between them."""

    _lent: ClassVar[dict[str, bool]] = {}  # folders lent by a holder in this process: in use by a step

    def __init__(self, folder):
        self.folder = Path(folder)
        self.path = self.folder / LOCK_FILE
        self._fd = None
        self._borrowed = None

    def __enter__(self) -> FolderLock:
        key = os.path.realpath(self.folder)
        if FolderLock._lent.get(key) is False:
            FolderLock._lent[key] = True
            self._borrowed = key
            return self
        try:
            self.folder.mkdir(parents=True, exist_ok=True)
            fd = None
            while fd is None:
                fd = self._take()
            os.ftruncate(fd, 0)
            os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
        except OSError as e:
            raise StoreError(
                f"{self.folder}: cannot be used as the output folder ({e.strerror or e}); give another --out"
            ) from None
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
            raise StoreError(
                f"{self.folder}: another monitor run (pid {holder}) is writing into "
                "this folder; wait for it to end or give another --out"
            ) from None
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)
        return None

    @contextlib.contextmanager
    def lend(self):
        """For the block, a FolderLock of this folder taken in this process borrows this hold."""
        key = os.path.realpath(self.folder)
        FolderLock._lent[key] = False
        try:
            yield self
        finally:
            FolderLock._lent.pop(key, None)

    def __exit__(self, *exc) -> None:
        if self._borrowed is not None:
            if self._borrowed in FolderLock._lent:
                FolderLock._lent[self._borrowed] = False
            self._borrowed = None
            return
        if self._fd is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.path)  # while still held: see __enter__
            os.close(self._fd)
            self._fd = None


def holds_folder(argument: str, lend: bool = False):
    """Decorates a function that writes into the folder given as its parameter `argument`: each
    call holds that folder (`FolderLock`) from start to end; with `lend`, the steps it calls
    that take the folder borrow its hold (`FolderLock.lend`)."""

    def wrap(fn):
        signature = inspect.signature(fn)

        @functools.wraps(fn)
        def held(*args, **kwargs):
            with (
                FolderLock(signature.bind(*args, **kwargs).arguments[argument]) as lock,
                lock.lend() if lend else contextlib.nullcontext(),
            ):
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
    """What is wrong with a row of windows.csv (None: nothing): what the table's checks would
    refuse, named with its line before anything is stored."""
    extra = row.get(None)
    if extra is not None or None in row.values():
        cells = len(COLUMNS) + len(extra) if extra else sum(v is not None for v in row.values())
        return f"has {cells} cells, the header {len(COLUMNS)}"
    if not row["sensor"]:
        return "the sensor cell is empty"
    for key in ("start", "end"):
        if not _is_time(row[key]):
            return f'{key} {row[key][:40]!r} is not a time "YYYY-MM-DD HH:MM:SS"'
    if row["samples"] and not (row["samples"].isascii() and row["samples"].isdigit()):
        return f"samples {row['samples'][:40]!r} is not a whole number"
    for key in FIGURES:
        try:
            value = number(row[key])
        except ValueError:
            return f"{key} {row[key][:40]!r} is not a number"
        if math.isinf(value):
            return f"{key} {row[key][:40]!r} is not a finite number"
    if row["status"] not in STATUSES:
        return f"status {row['status'][:40]!r} is not one of {', '.join(STATUSES)}"
    if row["alarm_kind"] not in alarms.combinations():
        return f"alarm_kind {row['alarm_kind'][:40]!r} is not one of {', '.join(alarms.combinations()[1:])}"
    for key in COLUMNS:
        if "\0" in row[key]:
            return f"{key} holds a NUL character"
    return None


def _time_check(column: str) -> str:
    # The form by a pattern, a real date by a round trip through SQLite's day count: datetime()
    # alone takes 2026-02-30 as it stands, julianday() moves it to March (and IS, unlike =, is
    # never NULL, which a CHECK would let pass).
    return (
        f"CHECK ({column} GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
        f"[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' AND datetime(julianday({column})) IS {column})"
    )


def _text_check(column: str) -> str:
    return f"CHECK (typeof({column}) = 'text' AND instr(CAST({column} AS BLOB), x'00') = 0)"


def _figure_check(column: str) -> str:
    # NaN is bound as NULL; an infinity is a REAL beyond every finite one.
    return (
        f"CHECK ({column} IS NULL OR (typeof({column}) = 'real' AND abs({column}) <= 1.7976931348623157e308))"
    )


_ALARM_AT_SQL = "inputs_alarm_at TEXT NOT NULL DEFAULT '' CHECK (inputs_alarm_at = '' OR " + _time_check(
    "inputs_alarm_at"
).removeprefix("CHECK (")


def _listed(values) -> str:
    return ", ".join(f"'{v}'" for v in values)


def _episodes_sql() -> str:
    return f"""CREATE TABLE IF NOT EXISTS episodes (
    sensor TEXT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ({_listed(alarms.names())})),
    first INTEGER NOT NULL,
    last INTEGER NOT NULL,
    episode TEXT NOT NULL CHECK (json_valid(episode)),
    -- The start of the window that ended it (NULL: none yet).
    until TEXT,
    PRIMARY KEY (sensor, first, kind)
) WITHOUT ROWID;"""


def _windows_sql(table: str = "windows") -> str:
    """The windows table; its checks take the kinds of alarm registered (see `alarms`)."""
    return f"""CREATE TABLE IF NOT EXISTS {table} (
    sensor TEXT NOT NULL {_text_check("sensor")} CHECK (sensor <> ''),
    start TEXT NOT NULL {_time_check("start")},
    "end" TEXT NOT NULL {_time_check('"end"')},
    route TEXT NOT NULL {_text_check("route")},
    samples INTEGER CHECK (samples IS NULL OR (typeof(samples) = 'integer' AND samples >= 0)),
    {", ".join(f"{f} REAL {_figure_check(f)}" for f in FIGURES[:5])},
    status TEXT NOT NULL CHECK (status IN ({", ".join(f"'{s}'" for s in STATUSES)})),
    error TEXT NOT NULL {_text_check("error")},
    alarm_kind TEXT NOT NULL CHECK (alarm_kind IN ({_listed(alarms.combinations())})),
    {", ".join(f"{f} REAL {_figure_check(f)}" for f in INPUT_FIGURES)},
    contributors TEXT NOT NULL {_text_check("contributors")},
    furthest TEXT NOT NULL {_text_check("furthest")},
    beyond_normal TEXT NOT NULL {_text_check("beyond_normal")},
    {_ALARM_AT_SQL},
    -- In windows.csv as it stands (status and alarm kind included).
    listed INTEGER NOT NULL DEFAULT 0 CHECK (listed IN (0, 1)),
    -- Taken into the sensor's chart state (see `assessment`).
    assessed INTEGER NOT NULL DEFAULT 0 CHECK (assessed IN (0, 1)),
    -- The EWMA of the bias the residual chart reached at this window (NULL: not charted).
    ewma REAL {_figure_check("ewma")},
    PRIMARY KEY (sensor, start)
) WITHOUT ROWID;"""


_WINDOW_INDEXES = """
CREATE INDEX IF NOT EXISTS windows_to_list ON windows (sensor, start) WHERE listed = 0;
CREATE INDEX IF NOT EXISTS windows_to_assess ON windows (sensor, start) WHERE assessed = 0;
"""


def schema() -> str:
    return f"""
{_windows_sql()};
{_WINDOW_INDEXES}
CREATE TABLE IF NOT EXISTS chart_state (
    sensor TEXT PRIMARY KEY CHECK (sensor <> ''),
    state TEXT NOT NULL CHECK (json_valid(state))
);
{_episodes_sql()}
CREATE TABLE IF NOT EXISTS chart_buckets (
    sensor TEXT NOT NULL,
    level INTEGER NOT NULL,
    bucket INTEGER NOT NULL,
    data TEXT NOT NULL,
    PRIMARY KEY (sensor, level, bucket)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
"""


# Made once the tables of an earlier version have their columns (see `_migrate`).
INDEXES = """
CREATE INDEX IF NOT EXISTS windows_problems ON windows (sensor, start)
    WHERE status IN ('failed', 'no-data');
CREATE INDEX IF NOT EXISTS episodes_until ON episodes (sensor, until);
CREATE INDEX IF NOT EXISTS episodes_last ON episodes (sensor, last);
"""
_ROW_SQL = ", ".join(f'"{c}"' for c in COLUMNS)
_INSERT = (
    f"INSERT INTO windows ({_ROW_SQL}, listed) VALUES ({', '.join('?' * len(COLUMNS))}, ?) "
    "ON CONFLICT (sensor, start) DO UPDATE SET "
    + ", ".join(f'"{c}" = excluded."{c}"' for c in COLUMNS[2:])
    + ", listed = excluded.listed, assessed = 0"
)


def _figure(value) -> float | None:
    """A figure as windows.csv has always held it (8 significant digits), NULL for none."""
    if value is None or value == "":
        return None
    v = float(value)
    return None if math.isnan(v) else float(format(v, ".8g"))


def _values(row: dict) -> tuple:
    """A row (fresh from a window, or text as read back) as the table's typed values."""
    out = []
    for c in COLUMNS:
        v = row.get(c)
        if c in FIGURES:
            out.append(_figure(v))
        elif c == "samples":
            out.append(None if v in (None, "") else int(v))
        else:
            out.append("" if v is None else str(v))
    return tuple(out)


def _rows_after(db: sqlite3.Connection, sensor: str, after: str | None):
    """A sensor's rows (texts) in time order, those starting after `after` when given."""
    sql, args = f"SELECT {_ROW_SQL} FROM windows WHERE sensor = ?", [sensor]
    if after is not None:
        sql += " AND start > ?"
        args.append(after)
    for v in db.execute(sql + " ORDER BY start", args):
        yield as_text(v)


def as_text(values) -> dict:
    """A row of the table (in COLUMNS order) as windows.csv gives it: every cell a text."""
    return {c: _cell(v) for c, v in zip(COLUMNS, values, strict=True)}


def _refused(e: sqlite3.IntegrityError, row: dict) -> StoreError:
    """One line for a row the table's checks refuse: which window and which check."""
    what = str(e).removeprefix("CHECK constraint failed: ")
    return StoreError(
        f"window {row.get('sensor')!s:.40} {row.get('start')!s:.40}: refused by the "
        f"store ({what[:120]}); nothing of it was stored"
    )


def connect(path: Path, readonly: bool = False) -> sqlite3.Connection:
    if readonly:
        return sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30.0, check_same_thread=False)
    db = sqlite3.connect(path, timeout=30.0, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    # A commit is in the WAL file before append returns: a killed process loses nothing
    # committed (only a power loss may take the last transactions back).
    db.execute("PRAGMA synchronous=NORMAL")
    return db


# SQLite's own result codes of a write that the system refused, as the errno they stand for.
_SQLITE_ERRNO = {
    "SQLITE_FULL": errno.ENOSPC,
    "SQLITE_READONLY": errno.EROFS,
    "SQLITE_CANTOPEN": errno.EACCES,
    "SQLITE_PERM": errno.EACCES,
}


def _storing(method):
    """A store method whose write the system refuses (a full disk, a read-only folder) fails
    with the one line of WriteFailed naming the database, as the folder's other files do."""

    @functools.wraps(method)
    def wrapped(self, *args, **kwargs):
        try:
            return method(self, *args, **kwargs)
        except sqlite3.OperationalError as e:
            number = _refused_write(e)
            if number is None:
                raise
            raise WriteFailed("window store", self.db_path, OSError(number, os.strerror(number))) from None

    return wrapped


def _refused_write(error: sqlite3.Error) -> int | None:
    """The errno of a write the system refused, or None for any other SQLite failure."""
    name = getattr(error, "sqlite_errorname", "")
    return _SQLITE_ERRNO.get(name, errno.EIO if name.startswith("SQLITE_IOERR") else None)


def _columns(db, table: str) -> set[str]:
    return {r[1] for r in db.execute(f"PRAGMA table_info({table})")}


# Rows per sensor, kept by the table itself (also when rows are deleted by hand).
_COUNT_TRIGGERS = """
CREATE TRIGGER windows_counted AFTER INSERT ON windows BEGIN
    INSERT OR IGNORE INTO row_counts VALUES (NEW.sensor, 0);
    UPDATE row_counts SET n = n + 1 WHERE sensor = NEW.sensor;
END;
CREATE TRIGGER windows_uncounted AFTER DELETE ON windows BEGIN
    UPDATE row_counts SET n = n - 1 WHERE sensor = OLD.sensor;
END;
"""


def _migrate(db: sqlite3.Connection) -> None:
    """Gives a folder of an earlier version the columns this one reads: its rows get the EWMA
    column and are assessed again once (every chart state dropped), its episodes table is made
    anew (the assessment fills it again)."""
    if "ewma" not in _columns(db, "windows"):
        db.execute("BEGIN IMMEDIATE")
        db.execute(f"ALTER TABLE windows ADD COLUMN ewma REAL {_figure_check('ewma')}")
        db.execute("DELETE FROM chart_state")
        db.execute("UPDATE windows SET assessed = 0")
        db.execute("COMMIT")
    if "until" not in _columns(db, "episodes"):
        db.execute("DROP TABLE episodes")
        db.executescript(_episodes_sql())
    if not db.execute("SELECT 1 FROM sqlite_master WHERE name = 'row_counts'").fetchone():
        # Rows per sensor, kept by the table itself (also when rows are deleted by hand): a
        # resumed run compares it with what the sensor's chart state was made from.
        db.executescript(
            f"""
            BEGIN IMMEDIATE;
            CREATE TABLE row_counts (sensor TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
            INSERT INTO row_counts SELECT sensor, count(*) FROM windows GROUP BY sensor;
            {_COUNT_TRIGGERS}
            COMMIT;
            """
        )


class WindowStore:
    """The writer's view of the folder's windows (one per run, under the folder's lock).
    `say(line)` takes the lines that tell what was done to the folder's files (default: stderr)."""

    def __init__(self, folder, say=None):
        self.folder = Path(folder)
        self.path = self.folder / CSV_FILE
        self.db_path = self.folder / DB_FILE
        self._db: sqlite3.Connection | None = None
        self._say = say or (lambda line: print(line, file=sys.stderr, flush=True))
        self._csv_lines = 0
        self._csv_earlier = False
        self._rekinded = False  # the kinds of alarm changed since the store was made

    # -- the fleet's settings ------------------------------------------------------------------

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
            raise _damaged(
                state, None, "not a state file (an object of sensor names and their settings fingerprints)"
            )
        return known

    def check_fleet(self, fingerprints: dict[str, str]) -> None:
        """Refuses a folder whose results came from different settings of a sensor."""
        state = self.folder / STATE_FILE
        known = self._known()
        changed = sorted(n for n, fp in fingerprints.items() if n in known and known[n] != fp)
        if changed:
            raise StoreError(
                f"{self.folder}: results of sensor(s) {', '.join(changed)} were made "
                "with other settings; use a new output folder"
            )
        self.folder.mkdir(parents=True, exist_ok=True)
        tmp = state.with_suffix(".tmp")
        with writing(state, "state file", tmp):
            tmp.write_text(json.dumps({**known, **fingerprints}, indent=1, sort_keys=True))
            os.replace(tmp, state)

    # -- opening: the database, an earlier version's folder, windows.csv -------------------------

    @property
    def db(self) -> sqlite3.Connection:
        if self._db is None:
            self.open()
        return self._db

    @_storing
    def open(self) -> WindowStore:
        """Opens (or makes) the database: takes over an earlier version's windows.csv, and
        rebuilds windows.csv where it is missing or not as the store left it."""
        if self._db is not None:
            return self
        self.folder.mkdir(parents=True, exist_ok=True)
        rows = None
        if not self.db_path.exists() and self.path.exists():
            rows = self._read_csv()  # refused before anything is made
        try:
            db = connect(self.db_path)
            made = db.execute("SELECT 1 FROM sqlite_master WHERE name = 'windows'").fetchone() is None
            db.executescript(schema())
            if made:
                _record_kinds(db)
            _migrate(db)
            db.executescript(INDEXES)
        except sqlite3.DatabaseError as e:
            if isinstance(e, sqlite3.OperationalError) and _refused_write(e) is not None:
                raise
            raise StoreError(
                f"{self.db_path}: not a windows store ({e}); move it away (its windows are then run again)"
            ) from None
        self._db = db
        if rows is not None:
            self._take_over(rows)
        elif _upgrade(db):
            self._rebuild_csv(f"{self.path}: a column added (inputs_alarm_at); rebuilt")
        else:
            self._check_csv()
        self._rekinded = _rekind(db)
        return self

    def _take_over(self, rows: dict) -> None:
        """The rows of an earlier version's windows.csv into the database, all of them; the file
        stays as it is if it held one row per window, else it is rebuilt."""
        self._bulk(rows.values(), listed=1)
        if self._csv_lines == len(rows) and not self._csv_earlier:
            self._mark_csv()
        elif self._csv_lines == len(rows):
            self._rebuild_csv(f"{self.path}: a column added (inputs_alarm_at)")
        else:
            self._rebuild_csv(
                f"{self.path}: {self._csv_lines - len(rows)} superseded row(s) of "
                "retried windows or a row cut short left out"
            )
        self._say(f"{self.path}: taken over into {self.db_path.name} ({len(rows)} window(s))")

    def _read_csv(self) -> dict[tuple[str, str], dict]:
        """Rows of an earlier version's windows.csv by (sensor, start); a later row of a window
        replaces an earlier failed one. Refused with the line of what is damaged."""
        try:
            data = read_bytes(self.path, "table")
        except FileRefused as e:
            raise _damaged(self.path, None, e.why) from None
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as e:
            line = data[: e.start].count(b"\n") + 1
            raise _damaged(self.path, line, f"not UTF-8 text (byte {e.start})") from None
        lines = 0
        if data and not data.endswith(b"\n"):
            # A run stopped in the middle of a row: that row is left out.
            text = text[: text.rfind("\n") + 1]
            lines += 1
        rows: dict = {}
        reader = csv.DictReader(io.StringIO(text, newline=""))
        try:
            earlier = reader.fieldnames == EARLIER_COLUMNS
            if reader.fieldnames and reader.fieldnames != COLUMNS and not earlier:
                raise _damaged(
                    self.path,
                    1,
                    "not a windows file: the columns are "
                    f"{','.join(reader.fieldnames)[:80]}, not {','.join(COLUMNS)}",
                )
            for row in reader:
                lines += 1
                if earlier and None not in row:
                    row["inputs_alarm_at"] = ""
                fault = _row_fault(row)
                if fault:
                    raise _damaged(self.path, reader.line_num, fault)
                key = (row["sensor"], row["start"])
                before = rows.get(key)
                if before is not None and before["status"] != "failed" and _figures_differ(before, row):
                    raise _damaged(
                        self.path,
                        reader.line_num,
                        f"a second row of window {key[0][:40]} {key[1]} with other figures",
                    )
                rows[key] = row
        except csv.Error as e:
            # Raised while the next line is read, before the count moves on to it.
            raise _damaged(self.path, reader.line_num + 1, f"not a CSV row ({e})") from None
        self._csv_lines = lines
        self._csv_earlier = earlier
        return rows

    def _csv_mark(self) -> str:
        """Size and a digest of the end of windows.csv as it is now ("" when missing)."""
        try:
            with open(self.path, "rb") as fh:
                size = fh.seek(0, os.SEEK_END)
                fh.seek(max(0, size - 4096))
                tail = fh.read()
        except FileNotFoundError:
            return ""
        return f"{size}:{hashlib.sha256(tail).hexdigest()[:16]}"

    def _mark_csv(self) -> None:
        self.db.execute("INSERT OR REPLACE INTO meta VALUES ('csv', ?)", (self._csv_mark(),))

    def _check_csv(self) -> None:
        known = self.db.execute("SELECT value FROM meta WHERE key = 'csv'").fetchone()
        now = self._csv_mark()
        if known is not None and known[0] == now:
            return
        listed = self.db.execute("SELECT count(*) FROM windows WHERE listed = 1").fetchone()[0]
        if not listed and not now:
            return
        why = "missing" if not now else "changed since the last run"
        self._rebuild_csv(f"{self.path}: {why}; rebuilt from {self.db_path.name}")

    def _rebuild_csv(self, line: str) -> None:
        tmp = self.path.with_suffix(".tmp")
        n = 0
        with writing(self.path, "windows file", tmp):
            with open(tmp, "w", newline="", encoding="utf-8") as fh:
                writer = csv.writer(fh, lineterminator="\n")
                writer.writerow(COLUMNS)
                for values in self.db.execute(
                    f"SELECT {_ROW_SQL} FROM windows WHERE listed = 1 ORDER BY sensor, start"
                ):
                    writer.writerow([_cell(v) for v in values])
                    n += 1
            os.replace(tmp, self.path)
        self._mark_csv()
        self._say(f"{line} ({n} row(s))")

    # -- writing ---------------------------------------------------------------------------------

    @_storing
    def append(self, row: dict) -> None:
        """Stores one window's row, committed before this returns; a later row of the same window
        (a retry) replaces it."""
        self.append_rows([row])

    def append_rows(self, rows) -> None:
        """Stores the rows of one task's windows in one transaction, committed before this
        returns: all of them or, on an error, none; a later row of the same window (a retry)
        replaces it."""
        rows = list(rows)
        db = self.db
        db.execute("BEGIN IMMEDIATE")
        try:
            replaced = any(self._any_listed(rows[i : i + 200]) for i in range(0, len(rows), 200))
            for row in rows:
                try:
                    db.execute(_INSERT, (*_values(row), 0))
                except sqlite3.IntegrityError as e:
                    raise _refused(e, row) from None
            if replaced:
                # An old row is in windows.csv: the file is rebuilt when the new one is assessed.
                db.execute("INSERT OR REPLACE INTO meta VALUES ('replaced', '1')")
        except BaseException:
            db.execute("ROLLBACK")
            raise
        db.execute("COMMIT")

    def _any_listed(self, rows) -> bool:
        """Whether any of these windows has a row in windows.csv already. One lookup of the key
        per sensor's starts (a task's rows are one sensor's), so the cost is that of the rows
        given, not of the rows stored."""
        starts: dict[str, list[str]] = {}
        for row in rows:
            starts.setdefault(str(row.get("sensor")), []).append(str(row.get("start")))
        for sensor, keys in starts.items():
            marks = ", ".join("?" * len(keys))
            found = self.db.execute(
                f"SELECT EXISTS (SELECT 1 FROM windows WHERE sensor = ? AND start IN ({marks}) "
                "AND listed = 1)",
                (sensor, *keys),
            ).fetchone()[0]
            if found:
                return True
        return False

    @_storing
    def append_many(self, rows) -> int:
        """Stores rows in transactions of CHUNK rows; returns how many."""
        return self._bulk(rows, listed=0)

    def _bulk(self, rows, listed: int) -> int:
        n, batch = 0, []
        for row in rows:
            batch.append((row, (*_values(row), listed)))
            if len(batch) == CHUNK:
                n += self._commit(batch)
                batch = []
        return n + self._commit(batch)

    def _commit(self, batch) -> int:
        if not batch:
            return 0
        db = self.db
        db.execute("BEGIN IMMEDIATE")
        try:
            for row, values in batch:
                try:
                    db.execute(_INSERT, values)
                except sqlite3.IntegrityError as e:
                    raise _refused(e, row) from None
        except BaseException:
            db.execute("ROLLBACK")
            raise
        db.execute("COMMIT")
        return len(batch)

    @_storing
    def set_assessed(self, rows) -> None:
        """Records the status and alarm kind the charts gave each row. A row listed in windows.csv
        whose status changed (a window before it came later and moved its charts) makes the file
        be rebuilt; the others are appended by `publish`."""
        db = self.db
        changed_listed = False
        batch = list(rows)
        for i in range(0, len(batch), CHUNK):
            db.execute("BEGIN IMMEDIATE")
            try:
                for r in batch[i : i + CHUNK]:
                    key = (r["sensor"], r["start"])
                    old = db.execute(
                        "SELECT status, alarm_kind, listed, assessed, ewma FROM windows "
                        "WHERE sensor = ? AND start = ?",
                        key,
                    ).fetchone()
                    if old is None:
                        continue
                    same = old[:2] == (r["status"], r["alarm_kind"])
                    ewma = r.get("ewma")
                    if same and old[3] and old[4] == ewma:
                        continue
                    changed_listed |= bool(old[2]) and not same
                    db.execute(
                        "UPDATE windows SET status = ?, alarm_kind = ?, ewma = ?, assessed = 1 "
                        "WHERE sensor = ? AND start = ?",
                        (r["status"], r["alarm_kind"], ewma, *key),
                    )
            except sqlite3.IntegrityError as e:
                db.execute("ROLLBACK")
                raise _refused(e, r) from None
            except BaseException:
                db.execute("ROLLBACK")
                raise
            db.execute("COMMIT")
        if changed_listed:
            why = "the kinds of alarm changed" if self._rekinded else "a window before them came later"
            self._rebuild_csv(f"{self.path}: statuses of windows already listed changed ({why}); rebuilt")

    @_storing
    def publish(self, order=None) -> int:
        """Appends to windows.csv every assessed row not listed yet (by sensor in `order`, then
        time); returns how many."""
        db = self.db
        if db.execute("SELECT 1 FROM meta WHERE key = 'replaced'").fetchone():
            n = db.execute("SELECT count(*) FROM windows WHERE listed = 0 AND assessed = 1").fetchone()[0]
            db.execute("UPDATE windows SET listed = 1 WHERE assessed = 1")
            self._rebuild_csv(f"{self.path}: rows of windows run again replaced; rebuilt")
            db.execute("DELETE FROM meta WHERE key = 'replaced'")
            return n
        rank = {n: i for i, n in enumerate(order or ())}
        todo = db.execute(
            f"SELECT {_ROW_SQL} FROM windows WHERE listed = 0 AND assessed = 1 ORDER BY sensor, start"
        ).fetchall()
        if not todo:
            return 0
        todo.sort(key=lambda v: (rank.get(v[0], len(rank)), v[0], v[1]))
        new = not self.path.exists() or self.path.stat().st_size == 0
        with writing(self.path, "windows file"), open(self.path, "a", newline="", encoding="utf-8") as fh:
            writer = csv.writer(fh, lineterminator="\n")
            if new:
                writer.writerow(COLUMNS)
            for values in todo:
                writer.writerow([_cell(v) for v in values])
        db.execute("BEGIN IMMEDIATE")
        db.execute("UPDATE windows SET listed = 1 WHERE listed = 0 AND assessed = 1")
        self._mark_csv()
        db.execute("COMMIT")
        return len(todo)

    # -- reading ---------------------------------------------------------------------------------

    def load(self) -> dict[tuple[str, str], dict]:
        """Every row by (sensor, start), as text (the form windows.csv gives)."""
        return {(v[0], v[1]): as_text(v) for v in self.db.execute(f"SELECT {_ROW_SQL} FROM windows")}

    def keys(self) -> set[tuple[str, str]]:
        return set(self.db.execute("SELECT sensor, start FROM windows"))

    def statuses(self, keys) -> dict[tuple[str, str], str]:
        """The stored status of each of these windows that has a row: one range of the key read
        per sensor (the span the windows asked for, not the whole history)."""
        by_sensor: dict[str, set[str]] = {}
        for sensor, start in keys:
            by_sensor.setdefault(sensor, set()).add(start)
        out = {}
        for sensor, starts in by_sensor.items():
            for start, status in self.db.execute(
                "SELECT start, status FROM windows WHERE sensor = ? AND start BETWEEN ? AND ?",
                (sensor, min(starts), max(starts)),
            ):
                if start in starts:
                    out[(sensor, start)] = status
        return out

    def have_rows(self, keys) -> set[tuple[str, str]]:
        """Those of these (sensor, start) keys that have a row, each looked up by its key: as cheap
        for two windows a year apart as for two side by side."""
        find = "SELECT 1 FROM windows WHERE sensor = ? AND start = ?"
        return {key for key in keys if self.db.execute(find, key).fetchone() is not None}

    def rows(self, sensor: str, after: str | None = None):
        """A sensor's rows in time order (text), those starting after `after` when given."""
        return _rows_after(self.db, sensor, after)

    def unassessed(self, sensor: str) -> tuple[str | None, int]:
        """The first start of a row of `sensor` not taken into its chart state yet, and how many."""
        # Through the index of the rows not assessed: the history's length does not count.
        return self.db.execute(
            "SELECT min(start), count(*) FROM windows INDEXED BY "
            "windows_to_assess WHERE sensor = ? AND assessed = 0",
            (sensor,),
        ).fetchone()

    # -- chart state -----------------------------------------------------------------------------

    def chart_state(self, sensor: str) -> dict | None:
        got = self.db.execute("SELECT state FROM chart_state WHERE sensor = ?", (sensor,)).fetchone()
        return None if got is None else json.loads(got[0])

    @_storing
    def save_chart_state(self, sensor: str, state: dict | None) -> None:
        if state is None:
            self.db.execute("DELETE FROM chart_state WHERE sensor = ?", (sensor,))
        else:
            self.db.execute(
                "INSERT OR REPLACE INTO chart_state VALUES (?, ?)",
                (sensor, json.dumps(state, allow_nan=False)),
            )

    def episodes(self, sensor: str) -> list[list]:
        """A sensor's closed alarm episodes, in the order they began."""
        return [
            json.loads(e)
            for (e,) in self.db.execute(
                "SELECT episode FROM episodes WHERE sensor = ? ORDER BY first, kind", (sensor,)
            )
        ]

    @_storing
    def add_episodes(self, sensor: str, episodes, replace: bool = False) -> None:
        """Records closed episodes ([kind, first, last, start, end, contributors, in baseline]);
        with `replace`, in place of all the sensor's earlier ones."""
        db = self.db
        db.execute("BEGIN IMMEDIATE")
        try:
            if replace:
                db.execute("DELETE FROM episodes WHERE sensor = ?", (sensor,))
            db.executemany(
                "INSERT OR REPLACE INTO episodes VALUES (?, ?, ?, ?, ?, ?)",
                [(sensor, e[0], e[1], e[2], json.dumps(e), e[7]) for e in episodes],
            )
        except BaseException:
            db.execute("ROLLBACK")
            raise
        db.execute("COMMIT")

    def row(self, sensor: str, start: str) -> dict | None:
        got = self.db.execute(
            f"SELECT {_ROW_SQL} FROM windows WHERE sensor = ? AND start = ?", (sensor, start)
        ).fetchone()
        return None if got is None else as_text(got)

    def row_count(self, sensor: str) -> int:
        """How many rows the sensor has, as the table keeps count (no row read)."""
        got = self.db.execute("SELECT n FROM row_counts WHERE sensor = ?", (sensor,)).fetchone()
        return 0 if got is None else got[0]

    @_storing
    def update_series(self, sensor, limits, from_start: str | None) -> None:
        """Makes the sensor's chart buckets again from `from_start` on (None: all of them), from
        the rows as recorded (see `series`)."""
        from corvane_kit.monitor import series

        db = self.db
        db.execute("BEGIN IMMEDIATE")
        try:
            series.rebuild(db, sensor, limits, from_start)
        except BaseException:
            db.execute("ROLLBACK")
            raise
        db.execute("COMMIT")

    def close(self) -> None:
        if self._db is not None:
            # A finished folder goes back to a rollback journal, so that readers (monitor serve,
            # export) open it without making -wal and -shm files in it. A reader still open keeps
            # the WAL: the switch is then left for the next writer's close.
            try:
                self._db.execute("PRAGMA busy_timeout=200")
                self._db.execute("PRAGMA journal_mode=DELETE")
            except sqlite3.OperationalError:
                pass
            self._db.close()
            self._db = None


def _record_kinds(db: sqlite3.Connection) -> None:
    db.execute("INSERT OR REPLACE INTO meta VALUES ('alarm_kinds', ?)", (json.dumps(alarms.names()),))


def _rekind(db: sqlite3.Connection) -> bool:
    """Gives the tables the checks of the kinds of alarm registered now, where the store was
    made with others: the windows are copied into a table made anew, every row kept (an alarm
    kind no longer registered is cleared); the episodes and chart states are made again by the
    next assessment (a state of other kinds does not fit), every row assessed again."""
    got = db.execute("SELECT value FROM meta WHERE key = 'alarm_kinds'").fetchone()
    if (tuple(json.loads(got[0])) if got else EARLIER_KINDS) == alarms.names():
        return False
    present = _columns(db, "windows")
    keep = [c for c in [*COLUMNS, "listed", "ewma"] if c in present and c != "alarm_kind"]
    cols = ", ".join(f'"{c}"' for c in keep)
    script = f"""
        BEGIN IMMEDIATE;
        {_windows_sql("windows_rekinded")};
        INSERT INTO windows_rekinded ({cols}, alarm_kind, assessed) SELECT {cols},
            CASE WHEN alarm_kind IN ({_listed(alarms.combinations())}) THEN alarm_kind ELSE '' END, 0
            FROM windows;
        DROP TABLE windows;
        ALTER TABLE windows_rekinded RENAME TO windows;
        DROP TABLE episodes;
        {_episodes_sql()}
        DELETE FROM chart_state;
        DELETE FROM chart_buckets;
        {_WINDOW_INDEXES}
        {INDEXES}
        {_COUNT_TRIGGERS}
        INSERT OR REPLACE INTO meta VALUES ('alarm_kinds', '{json.dumps(alarms.names())}');
        COMMIT;
    """
    try:
        db.executescript(script)
    except BaseException:
        if db.in_transaction:
            db.execute("ROLLBACK")
        raise
    return True


def _missing_columns(db: sqlite3.Connection) -> set[str]:
    present = {r[1] for r in db.execute("PRAGMA table_info(windows)")}
    return set(COLUMNS) - present


def _upgrade(db: sqlite3.Connection) -> bool:
    """Adds the columns an earlier version's database lacks; whether it did."""
    if "inputs_alarm_at" not in _missing_columns(db):
        return False
    db.execute(f"ALTER TABLE windows ADD COLUMN {_ALARM_AT_SQL}")
    return True


def _figures_differ(a: dict, b: dict) -> bool:
    """Two rows of one window that are not the same result (the charts' status aside)."""
    plain = {"status": "", "alarm_kind": ""}
    return _values({**a, **plain}) != _values({**b, **plain})


class StoreReader:
    """A reader of a folder's windows beside a run that writes (the live page, exports)."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.db_path = self.folder / DB_FILE
        self._db = None
        self._missing: set[str] | None = None

    def __enter__(self) -> StoreReader:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    @property
    def db(self) -> sqlite3.Connection | None:
        if self._db is None and self.db_path.exists():
            db = connect(self.db_path, readonly=True)
            # A writer makes the file, then its tables: until they are there it holds no windows.
            if db.execute("SELECT 1 FROM sqlite_master WHERE name = 'windows'").fetchone() is None:
                db.close()
                return None
            self._db = db
        return self._db

    def close(self) -> None:
        if self._db is not None:
            self._db.close()
            self._db = None
        self._missing = None

    def version(self) -> int | None:
        """A number that moves whenever a writer committed (None while there is no store)."""
        return None if self.db is None else self.db.execute("PRAGMA data_version").fetchone()[0]

    def count(self) -> int:
        return 0 if self.db is None else self.db.execute("SELECT count(*) FROM windows").fetchone()[0]

    def select(
        self,
        sensor: str | None = None,
        from_time: str | None = None,
        to_time: str | None = None,
        columns=COLUMNS,
    ):
        """Rows (tuples of `columns`, typed: figures float or None) by sensor, then time; one
        sensor, and windows starting within [from, to), when given. A cursor: memory stays flat."""
        if self.db is None:
            return iter(())
        where, args = [], []
        if sensor is not None:
            where.append("sensor = ?")
            args.append(sensor)
        if from_time is not None:
            where.append("start >= ?")
            args.append(from_time)
        if to_time is not None:
            where.append("start < ?")
            args.append(to_time)
        if self._missing is None:
            self._missing = _missing_columns(self.db)
        # A database an earlier version wrote and no run has upgraded yet: those cells are empty.
        sql = (
            "SELECT "
            + ", ".join(f"'' AS \"{c}\"" if c in self._missing else f'"{c}"' for c in columns)
            + " FROM windows"
        )
        if where:
            sql += " WHERE " + " AND ".join(where)
        return self.db.execute(sql + " ORDER BY sensor, start", args)

    def rows(self, sensor: str | None = None, from_time: str | None = None, to_time: str | None = None):
        """Rows as windows.csv gives them (texts), in the order of `select`."""
        for values in self.select(sensor, from_time, to_time):
            yield as_text(values)

    @contextlib.contextmanager
    def snapshot(self):
        """Reads inside see one committed state of the store (a chart state and the rows it was
        made from alike), whatever the writer commits meanwhile."""
        db = self.db
        if db is None:
            yield self
            return
        db.execute("BEGIN")
        try:
            yield self
        finally:
            db.execute("COMMIT")

    def chart_state(self, sensor: str) -> dict | None:
        """The sensor's kept chart state (as the writer last saved it), None without one."""
        if self.db is None:
            return None
        got = self.db.execute("SELECT state FROM chart_state WHERE sensor = ?", (sensor,)).fetchone()
        return None if got is None else json.loads(got[0])

    def first_unassessed(self, sensor: str) -> str | None:
        """The first start of a row of `sensor` not taken into its chart state yet."""
        if self.db is None:
            return None
        return self.db.execute(
            "SELECT min(start) FROM windows INDEXED BY windows_to_assess WHERE sensor = ? AND assessed = 0",
            (sensor,),
        ).fetchone()[0]

    def rows_after(self, sensor: str, after: str | None):
        """A sensor's rows (texts) starting after `after` (all when None), in time order."""
        return iter(()) if self.db is None else _rows_after(self.db, sensor, after)

    def row(self, sensor: str, start: str) -> dict | None:
        if self.db is None:
            return None
        got = self.db.execute(
            f"SELECT {_ROW_SQL} FROM windows WHERE sensor = ? AND start = ?", (sensor, start)
        ).fetchone()
        return None if got is None else as_text(got)

    def latest(self, n: int) -> list[dict]:
        """The n rows that end last (ties by sensor), oldest first."""
        if self.db is None:
            return []
        # Each sensor's last n by its key (a sensor's windows end in the order they start).
        got = []
        for (sensor,) in (
            self.db.execute("SELECT DISTINCT sensor FROM chart_state").fetchall()
            or self.db.execute("SELECT DISTINCT sensor FROM windows").fetchall()
        ):
            got += self.db.execute(
                f"SELECT {_ROW_SQL} FROM windows WHERE sensor = ? ORDER BY start DESC LIMIT ?", (sensor, n)
            ).fetchall()
        got.sort(key=lambda v: (v[2], v[0]))
        return [as_text(v) for v in got[-n:]]

    def tail(self, sensor: str, n: int) -> list[dict]:
        """A sensor's last n windows (texts), in time order: read from the key, whatever the
        history's length."""
        if self.db is None:
            return []
        got = self.db.execute(
            f"SELECT {_ROW_SQL} FROM windows WHERE sensor = ? ORDER BY start DESC LIMIT ?", (sensor, n)
        ).fetchall()
        return [as_text(v) for v in reversed(got)]

    def buckets(
        self, sensor: str, figure: str, n: int, from_time: str | None = None, to_time: str | None = None
    ) -> list[tuple]:
        """A sensor's figure summed up in at most `n` time buckets of equal row counts, in time
        order: (first start, last end, min, max, windows, alarm windows). For charts of bounded
        size over any history: every alarm window and every extreme stays visible."""
        if figure not in FIGURES:
            raise ValueError(f"{figure!r} is not a figure of the store")
        if self.db is None:
            return []
        where, args = "sensor = ?", [sensor]
        if from_time is not None:
            where += " AND start >= ?"
            args.append(from_time)
        if to_time is not None:
            where += " AND start < ?"
            args.append(to_time)
        total = self.db.execute(f"SELECT count(*) FROM windows WHERE {where}", args).fetchone()[0]
        if not total:
            return []
        per = max(1, -(-total // max(1, n)))
        return self.db.execute(
            f'SELECT min(start), max("end"), min({figure}), max({figure}), count(*), '
            f"sum(status = 'alarm') FROM (SELECT start, \"end\", {figure}, status, "
            f"(row_number() OVER (ORDER BY start) - 1) / ? AS b FROM windows WHERE {where}) "
            "GROUP BY b ORDER BY b",
            [per, *args],
        ).fetchall()
