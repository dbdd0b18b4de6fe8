"""Command that simulates the shipped TEP records again and writes them into the package data.

python -m corvane_kit.tep.regenerate [--only NAME] [--out DIR]
"""

from __future__ import annotations

import argparse
import sys

from corvane_kit.tep.records import SHIPPED_RECORDS, regenerate


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Regenerate the shipped TEP records.")
    parser.add_argument(
        "--only",
        action="append",
        choices=sorted(SHIPPED_RECORDS),
        help="regenerate this record only (repeatable)",
    )
    parser.add_argument("--out", help="write into this folder instead of the package data")
    args = parser.parse_args(argv)
    regenerate(args.only, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
