"""Reading the alert ledgers (DIR/alerts.jsonl, DIR/alerts-delivered.jsonl: one JSON object per
line, appended as alerts are raised) beside the run that writes them, at the cost of what is read
rather than of the ledger's length: the page shows the latest alerts, read from the file's end;
the metrics count alerts by kind, reading on from where the last count stopped. A line still
being written (no newline yet) is left for the next read; a damaged line is left out (the alert
log names it)."""

from __future__ import annotations

import json
import os
from pathlib import Path

BLOCK = 1 << 16


def _objects(data: bytes) -> list[dict]:
    out = []
    for line in data.splitlines():
        try:
            item = json.loads(line.decode("utf-8"))
        except ValueError:
            continue
        if isinstance(item, dict):
            out.append(item)
    return out


def last_lines(path: Path, n: int) -> list[dict]:
    """The last `n` objects of a ledger in file order, read back from its end a block at a time."""
    if n <= 0:
        return []
    try:
        with open(path, "rb") as fh:
            return _last(fh, n)
    except FileNotFoundError:
        return []


def _last(fh, n: int) -> list[dict]:
    pos, tail = fh.seek(0, os.SEEK_END), b""
    while True:
        step = min(BLOCK, pos)
        pos -= step
        fh.seek(pos)
        tail = fh.read(step) + tail
        whole = tail[: tail.rfind(b"\n") + 1]
        if pos > 0:  # the first line held may be cut
            whole = whole[whole.find(b"\n") + 1 :]
        found = _objects(whole)
        if len(found) >= n or pos == 0:
            return found[-n:]


class LedgerCount:
    """A ledger's objects counted by `key` (a field, "" where missing) and in all, read on from
    where the last call stopped; a ledger that got shorter or was replaced is counted anew."""

    def __init__(self, path: Path, key: str = "kind"):
        self.path, self.key = Path(path), key
        self._file: tuple[int, int] | None = None  # device and inode of the file counted
        self._offset = 0
        self.by_key: dict[str, int] = {}
        self.total = 0

    def read(self) -> LedgerCount:
        try:
            with open(self.path, "rb") as fh:
                st = os.fstat(fh.fileno())
                if (st.st_dev, st.st_ino) != self._file or st.st_size < self._offset:
                    self._reset((st.st_dev, st.st_ino))
                fh.seek(self._offset)
                data = fh.read(st.st_size - self._offset)
        except FileNotFoundError:
            self._reset(None)
            return self
        data = data[: data.rfind(b"\n") + 1]
        self._offset += len(data)
        for item in _objects(data):
            value = item.get(self.key)
            name = value if isinstance(value, str) else ""
            self.by_key[name] = self.by_key.get(name, 0) + 1
            self.total += 1
        return self

    def _reset(self, file: tuple[int, int] | None) -> None:
        self._file, self._offset, self.by_key, self.total = file, 0, {}, 0
