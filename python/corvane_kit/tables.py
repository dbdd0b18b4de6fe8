"""Plant tables: whitespace-separated text files with one header line of column names."""
from __future__ import annotations

import numpy as np


def read_table(path) -> tuple[list[str], np.ndarray]:
    """Column names and the rows as a float array (one row per sample, in time order)."""
    with open(path, encoding="utf-8") as f:
        names = f.readline().split()
        rows = np.loadtxt(f, ndmin=2)
    if rows.shape[1] != len(names):
        raise ValueError(f"{path}: {len(names)} column names but {rows.shape[1]} columns")
    return names, rows
