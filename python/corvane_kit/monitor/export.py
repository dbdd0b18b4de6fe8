"""`corvane-kit monitor export DIR --format csv|jsonl|parquet`: a folder's stored windows for users
and scripts, streamed from the store (memory stays flat whatever the history), read beside a
run that writes. A format is one writer function registered in `FORMATS`."""

from __future__ import annotations

import argparse
import contextlib
import csv
import io
import json
import os
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from pathlib import Path
from typing import IO, Any

from corvane_kit.monitor.store import COLUMNS, DB_FILE, FIGURES, StoreReader, _cell

PROG = "corvane-kit monitor export"
# Rows fetched from the store at a time, and rows per Parquet row group.
BATCH = 10_000
ROW_GROUP = 20_000

# The store's rows, a batch at a time.
Batches = Iterable[Sequence[Sequence[Any]]]


def write_csv(rows: Batches, out: IO[bytes]) -> int:
    """windows.csv's own form: its header and cells (figures to 8 significant digits)."""
    with _text(out) as text:
        writer = csv.writer(text, lineterminator="\n")
        writer.writerow(COLUMNS)
        n = 0
        for batch in rows:
            writer.writerows([_cell(v) for v in values] for values in batch)
            n += len(batch)
    return n


def write_jsonl(rows: Batches, out: IO[bytes]) -> int:
    """One JSON object a line: figures as numbers or null, samples a whole number or null."""
    with _text(out) as text:
        n = 0
        for batch in rows:
            text.writelines(
                json.dumps(dict(zip(COLUMNS, values, strict=True)), allow_nan=False) + "\n"
                for values in batch
            )
            n += len(batch)
    return n


def parquet_schema() -> Any:
    import pyarrow as pa

    kinds = {
        "start": pa.timestamp("ms"),
        "end": pa.timestamp("ms"),
        "samples": pa.int64(),
        **{f: pa.float64() for f in FIGURES},
    }
    return pa.schema([(c, kinds.get(c, pa.string())) for c in COLUMNS])


def write_parquet(rows: Batches, out: IO[bytes] | str | os.PathLike[str]) -> int:
    """Typed columns: start and end as timestamps (UTC, as the store's times), samples int64,
    figures float64, null where windows.csv has an empty cell; the rest strings."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    schema = parquet_schema()
    n = 0
    with pq.ParquetWriter(out, schema, compression="zstd") as writer:
        pending: list[Sequence[Any]] = []
        for batch in rows:
            pending.extend(batch)
            while len(pending) >= ROW_GROUP:
                group, pending = pending[:ROW_GROUP], pending[ROW_GROUP:]
                writer.write_table(_table(group, schema, np, pa))
                n += len(group)
        if pending:
            writer.write_table(_table(pending, schema, np, pa))
            n += len(pending)
    return n


def _table(group: Sequence[Sequence[Any]], schema: Any, np: Any, pa: Any) -> Any:
    cols = list(zip(*group, strict=True))
    arrays = [
        pa.array(np.array(cols[i], dtype="datetime64[ms]"), type=field.type)
        if pa.types.is_timestamp(field.type)
        else pa.array(cols[i], type=field.type)
        for i, field in enumerate(schema)
    ]
    return pa.Table.from_arrays(arrays, schema=schema)


FORMATS: dict[str, Callable[[Batches, IO[bytes]], int]] = {
    "csv": write_csv,
    "jsonl": write_jsonl,
    "parquet": write_parquet,
}
BINARY = {"parquet"}


@contextlib.contextmanager
def _text(out: IO[bytes]) -> Iterator[io.TextIOWrapper]:
    """A text view of the binary `out`, let go (not closed) at the end."""
    text = io.TextIOWrapper(out, encoding="utf-8", newline="")
    try:
        yield text
    finally:
        text.flush()
        text.detach()


def batches(cursor: Any) -> Iterator[list[Any]]:
    while True:
        got = cursor.fetchmany(BATCH)
        if not got:
            return
        yield got


def export(
    folder: str | os.PathLike[str],
    fmt: str,
    out: IO[bytes],
    sensor: str | None = None,
    from_time: str | None = None,
    to_time: str | None = None,
) -> int:
    """Writes the folder's rows (one sensor, windows starting within [from, to), when given) in
    `fmt` to `out` (a binary file object or a path); returns how many."""
    with StoreReader(folder) as reader:
        return FORMATS[fmt](batches(reader.select(sensor, from_time, to_time)), out)


def add_parser(sub: Any = None) -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Writes the windows stored in a monitor's "
        "output folder as CSV (the columns of windows.csv), JSON lines or "
        "Parquet, by sensor then time.",
    )
    p.add_argument("folder", metavar="DIR", help="the monitor's output folder")
    p.add_argument("--format", required=True, choices=sorted(FORMATS))
    p.add_argument(
        "--output", "-o", default="-", metavar="FILE", help="where to write (default: standard output)"
    )
    p.add_argument("--sensor", help="only this sensor's windows")
    p.add_argument("--from", dest="start", help="only windows starting at or after this instant")
    p.add_argument("--to", dest="end", help="only windows starting before this instant")
    return p


def main(argv: Sequence[str] | None) -> int:
    from corvane_kit.vocabulary import TimeFormatError, format_time, parse_time

    parser = add_parser()
    args = parser.parse_args(argv)
    try:
        t0 = format_time(parse_time(args.start)) if args.start else None
        t1 = format_time(parse_time(args.end)) if args.end else None
    except TimeFormatError as e:
        parser.error(str(e))
    if t0 and t1 and t1 <= t0:
        parser.error("--to must be after --from")
    folder = Path(args.folder)
    if not (folder / DB_FILE).is_file():
        print(
            f"{PROG}: error: {folder}: no windows store ({DB_FILE}); a monitor run into the folder "
            "makes one (and takes an earlier version's windows.csv over)",
            file=sys.stderr,
        )
        return 1
    if args.format == "parquet":
        from importlib.util import find_spec

        if find_spec("pyarrow") is None:
            print(
                f"{PROG}: error: --format parquet needs pyarrow: pip install 'corvane-kit[parquet]'",
                file=sys.stderr,
            )
            return 1
        if args.output == "-" and sys.stdout.isatty():
            parser.error("--format parquet writes a binary file: give --output FILE")
    if args.sensor is not None:
        with StoreReader(folder) as reader:
            assert reader.db is not None  # open within the block
            names = [r[0] for r in reader.db.execute("SELECT DISTINCT sensor FROM windows")]
        if args.sensor not in names:
            print(
                f"{PROG}: error: {folder} holds no window of sensor {args.sensor!r} (sensors: "
                f"{', '.join(sorted(names))[:200] or 'none'})",
                file=sys.stderr,
            )
            return 1
    if args.output == "-":
        n = export(folder, args.format, sys.stdout.buffer, args.sensor, t0, t1)
        sys.stdout.buffer.flush()
    else:
        with open(args.output, "wb") as fh:
            n = export(folder, args.format, fh, args.sensor, t0, t1)
        print(f"{args.output}: {n} window(s)", file=sys.stderr)
    return 0
