"""Plant tables: whitespace-separated text files with one header row of column names, one row per
sample in time order. Every command reads its tables here, so every command reports a bad table
the same way: one line naming the file, line and column, and what to fix."""

from __future__ import annotations

import math
import re
import shlex
from collections import Counter
from dataclasses import dataclass
from pathlib import Path
from typing import Literal

import numpy as np

from corvane_kit.files import TableError, read_text

# Cells that plant exports write for "no value".
MISSING_TOKENS = frozenset({"nan", "na", "n/a", "null", "none", "-", "?"})

Missing = Literal["error", "drop", "keep"]

# Separators of spreadsheet exports, in the order they are looked for (";" first: such exports
# often write decimal commas).
FOREIGN_SEPARATORS = (";", ",")
SHOWN_CELL = 40  # characters of a bad cell that a message repeats
SHOWN_NAMES = 5  # duplicate column names a message lists


@dataclass
class Table:
    path: Path
    names: list[str]
    rows: np.ndarray  # float64, one row per sample; NaN only where missing="keep"
    dropped: int = 0  # rows left out because of missing="drop"

    def columns(self, names: list[str]) -> np.ndarray:
        """The named columns, in the given order."""
        return self.rows[:, [self.names.index(n) for n in names]]


def read_table(path, missing: Missing = "error") -> Table:
    """Reads a plant table.

    missing="error": a missing or non-numeric cell fails, naming file, line and column.
    missing="drop":  rows with such a cell are left out (Table.dropped counts them).
    missing="keep":  missing cells become NaN (a historian serves them as gaps); text that is
                     not a number still fails.
    """
    path = Path(path)
    lines = read_text(path, "table").splitlines()  # a byte-order mark is dropped here
    header_at = next((i for i, line in enumerate(lines) if line.split()), None)
    if header_at is None:
        raise TableError(
            f"{path}: the table is empty; expected a header row of column names, then one row per sample"
        )
    _refuse_foreign_separator(path, lines, header_at)
    names = lines[header_at].split()
    if all(_number(c) is not None or _is_missing(c) for c in names) and any(
        _number(c) is not None for c in names
    ):
        raise TableError(
            f"{path}:{header_at + 1}: found numbers where the header row of column "
            "names was expected; add a first line naming the columns (e.g. u1 u2 ... y)"
        )
    duplicates = sorted(n for n, count in Counter(names).items() if count > 1)
    if duplicates:
        more = len(duplicates) - SHOWN_NAMES
        listed = ", ".join(_shown(n) for n in duplicates[:SHOWN_NAMES]) + (
            f" and {more} more" if more > 0 else ""
        )
        raise TableError(
            f"{path}:{header_at + 1}: column name(s) {listed} appear "
            "more than once in the header row; give every column its own name"
        )

    rows: list[list[float]] = []
    dropped = 0
    for lineno, line in enumerate(lines[header_at + 1 :], start=header_at + 2):
        cells = line.split()
        if not cells:
            continue
        if len(cells) != len(names):
            _refuse_separator_in_row(path, lineno, line, names)
            raise TableError(
                f"{path}:{lineno}: {len(cells)} cells, but the header row names "
                f"{len(names)} columns; every row needs one cell per column"
            )
        values = [_number(c) for c in cells]
        faults = [
            (i, c)
            for i, (c, v) in enumerate(zip(cells, values, strict=True))
            if v is None and not (missing == "keep" and _is_missing(c))
        ]
        if any("," in c or ";" in c for _, c in faults):
            _refuse_separator_in_row(path, lineno, line, names)
        if faults and missing == "drop":
            dropped += 1
            continue
        if faults:
            i, cell = faults[0]
            what = (
                f"the value is missing ({cell!r})"
                if _is_missing(cell)
                else f"{_shown(cell, quote=True)} is not a number"
            )
            hint = "; fix the cell or pass --drop-missing" if missing == "error" else ""
            raise TableError(f"{path}:{lineno}: column {_shown(names[i])} (column {i + 1}): {what}{hint}")
        rows.append([np.nan if v is None else v for v in values])
    if not rows:
        detail = f" ({dropped} dropped for missing cells)" if dropped else ""
        raise TableError(f"{path}: no data rows after the header row{detail}")
    return Table(path, names, np.array(rows, dtype=np.float64), dropped)


def _refuse_foreign_separator(path: Path, lines: list[str], header_at: int) -> None:
    """A comma- or semicolon-separated export gets one line that says so, instead of a message
    about its first cell (which following would not help)."""
    header = lines[header_at]
    first = next((line for line in lines[header_at + 1 :] if line.strip()), "")
    for sep in FOREIGN_SEPARATORS:
        # A header of whitespace is left to the rows: their own line is the one to name.
        names, _ = _export_cells(header, sep)
        if sep not in header or len(names) < 2:
            continue
        export = _as_export(first, sep, len(names))
        if export is not None:
            raise TableError(f"{path}:{header_at + 1}: {_said(path, header, sep, *export)}")


def _refuse_separator_in_row(path: Path, lineno: int, line: str, names: list[str]) -> None:
    """A row that would read as numbers once a separator of an export (or a decimal comma) is
    converted: one line saying what was found there and how to convert the file."""
    for sep in FOREIGN_SEPARATORS:
        export = _as_export(line, sep, len(names)) if sep in line else None
        if export is not None:
            raise TableError(f"{path}:{lineno}: {_said(path, line, sep, *export)}")
    if "," in line and _numbers(line.replace(",", ".").split(), len(names)):
        i, cell = next((i, c) for i, c in enumerate(line.split()) if "," in c)
        raise TableError(
            f"{path}:{lineno}: column {_shown(names[i])} (column {i + 1}): "
            f"{_shown(cell, quote=True)} is not a number: it has a decimal comma, but "
            f"a plant table writes a decimal point; convert it first, e.g. tr ',' '.' "
            f"< {shlex.quote(path.name)} > {shlex.quote(path.stem + '-points.txt')}"
        )


def _export_cells(line: str, sep: str) -> tuple[list[str], bool]:
    """The cells of a line split at `sep` (and whitespace), a separator at its end ignored, and
    whether a cell was empty (read as "nan")."""
    body = line.rstrip()
    body = body[:-1] if body.endswith(sep) else body
    cells, empty = [], False
    for piece in body.split(sep):
        words = piece.split()
        empty = empty or not words
        cells += words or ["nan"]
    return cells, empty


def _as_export(line: str, sep: str, columns: int) -> tuple[bool, bool] | None:
    """(decimal commas, empty cells) when `line` holds `columns` numbers once `sep` separates
    its cells (decimal commas read as points where `sep` is not the comma); None otherwise."""
    cells, empty = _export_cells(line, sep)
    if _numbers(cells, columns):
        return False, empty
    if sep != "," and _numbers([c.replace(",", ".") for c in cells], columns):
        return True, empty
    return None


def _numbers(cells: list[str], columns: int) -> bool:
    return len(cells) == columns and all(_number(c) is not None or _is_missing(c) for c in cells)


def _said(path: Path, line: str, sep: str, decimal: bool, empty: bool) -> str:
    """What a line shows of an export's separator, and how to convert the file."""
    body = line.rstrip()
    trailing = body.endswith(sep)
    body = body[:-1] if trailing else body
    if sep in body:
        # ", " is named as such: the space after it is what hides the separator at a glance.
        shown = f"'{sep} '" if re.search(re.escape(sep) + "(?! )", body) is None else repr(sep)
        found = [f"the columns are separated by {shown}"]
        found += [f"the line ends with {sep!r}"] if trailing else []
        rule = "separates them by whitespace"
    else:
        found = [f"the line ends with {sep!r} after its last cell"]
        rule = "has nothing but whitespace between and after its cells"
    found += ["the numbers have decimal commas"] if decimal else []
    found += ["some cells are empty"] if empty else []
    said = found[0] if len(found) == 1 else ", ".join(found[:-1]) + " and " + found[-1]
    if empty:
        # Converting the separators alone would shift every cell after an empty one.
        points = ", '.' for ','" if decimal else ""
        return (
            f"{said}, but a plant table {rule}; convert it first: whitespace for {sep!r}"
            f"{points} and nan in every empty cell"
        )
    chars, into = (sep + ",", " .") if decimal else (sep, " ")
    return (
        f"{said}, but a plant table {rule}; convert it first, e.g. tr '{chars}' '{into}' < "
        f"{shlex.quote(path.name)} > {shlex.quote(path.stem + '-spaced.txt')}"
    )


def _shown(text: str, quote: bool = False) -> str:
    """A cell or name as a message repeats it: shortened, so that one huge cell cannot make a
    huge message."""
    cut = text[:SHOWN_CELL] + "..." if len(text) > SHOWN_CELL else text
    return repr(cut) if quote else cut


def _is_missing(cell: str) -> bool:
    return cell.lower() in MISSING_TOKENS


def _number(cell: str) -> float | None:
    """The cell's finite value, or None (a missing-value token, text that is not a number, or an
    infinite value: no measurement is infinite, and one would turn every figure to inf)."""
    if _is_missing(cell):
        return None
    try:
        value = float(cell)
    except ValueError:
        return None
    return value if math.isfinite(value) else None
