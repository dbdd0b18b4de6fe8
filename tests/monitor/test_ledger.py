"""The alert ledgers read at the cost of what is read: the page's latest alerts from the file's
end, the metrics' counts on from where the last count stopped."""

from __future__ import annotations

import json
import os

import pytest

from corvane_kit.monitor import ledger
from corvane_kit.monitor.ledger import LedgerCount, last_lines


def _line(i: int, kind: str = "inputs") -> bytes:
    # Lines of different lengths, so block edges fall inside lines.
    return (json.dumps({"id": f"s/{kind}/{i}", "kind": kind, "pad": "x" * (i % 37)}) + "\n").encode()


@pytest.mark.parametrize(
    "count, n, tail, damaged",
    [
        (0, 5, b"", ()),
        (3, 5, b"", ()),  # fewer than asked: all of them
        (400, 20, b"", ()),  # many blocks back
        (400, 20, b'{"id": "s/inputs/being-writ', ()),  # a line still being written
        (400, 20, b"", (390, 395, 399)),  # damaged lines near the end: read further back
        (50, 50, b"", (0,)),  # the whole file, its first line damaged
    ],
    ids=["empty", "fewer", "many", "partial-last", "damaged-near-end", "whole-file"],
)
def test_the_latest_alerts_are_read_from_the_end(tmp_path, monkeypatch, count, n, tail, damaged):
    monkeypatch.setattr(ledger, "BLOCK", 256)
    path = tmp_path / "alerts.jsonl"
    lines = [b"{not json\n" if i in damaged else _line(i) for i in range(count)]
    path.write_bytes(b"".join(lines) + tail)
    want = [json.loads(x) for x in lines if not x.startswith(b"{not")][-n:]
    assert last_lines(path, n) == want
    assert last_lines(tmp_path / "missing.jsonl", n) == []


def test_counts_go_on_from_the_last_read_and_start_anew_on_another_file(tmp_path):
    path = tmp_path / "alerts.jsonl"
    count = LedgerCount(path)
    assert count.read().total == 0  # no ledger yet
    path.write_bytes(_line(0) + _line(1, "residual") + b'{"id": "s/inp')
    assert (count.read().total, count.by_key) == (2, {"inputs": 1, "residual": 1})
    with open(path, "ab") as fh:  # the cut line completed, another appended
        fh.write(b'uts/2", "kind": "inputs"}\n' + _line(3))
    assert (count.read().total, count.by_key) == (4, {"inputs": 3, "residual": 1})
    assert count.read().total == 4  # nothing new: counted once
    # Moved away and written again (shorter): counted from its start.
    os.replace(path, tmp_path / "old.jsonl")
    path.write_bytes(_line(9, "residual"))
    assert (count.read().total, count.by_key) == (1, {"residual": 1})
    path.unlink()
    assert count.read().total == 0
