"""Start-up of the command line: `corvane-kit --help` and each `corvane-kit CMD --help`, each in a
fresh interpreter, several times: the median wall time, the modules the interpreter holds when the
help is out, and the heavy libraries among them (none is the goal). A bare interpreter's start
is measured the same way beside them.

    .venv/bin/python bench/bench_cli_start.py [--runs 7]
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time

from corvane_kit import cli

HEAVY = ("numpy", "tensorflow", "dask", "distributed", "pandas")
PROBE = """
import json, sys
from corvane_kit.cli import main
try:
    main({argv!r})
except SystemExit:
    pass
print(json.dumps([len(sys.modules), [m for m in {heavy!r} if m in sys.modules]]), file=sys.stderr)
"""


def measure(argv: list[str] | None, runs: int) -> tuple[float, int, list[str]]:
    code = "pass" if argv is None else PROBE.format(argv=argv, heavy=HEAVY)
    seconds, modules, heavy = [], 0, []
    for _ in range(runs):
        t0 = time.perf_counter()
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        seconds.append(time.perf_counter() - t0)
        if argv is not None:
            modules, heavy = json.loads(done.stderr.strip().splitlines()[-1])
    return statistics.median(seconds), modules, heavy


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7, help="runs of each (default: %(default)s)")
    runs = parser.parse_args().runs
    cases = [("python -c pass", None), ("corvane-kit --help", ["--help"])]
    cases += [(f"corvane-kit {name} --help", [name, "--help"]) for name in cli.COMMANDS]
    cases += [(f"corvane-kit {a} {b} --help", [a, b, "--help"]) for a, b in cli.NESTED]
    print(f"{'command':<34} {'median':>9} {'modules':>8}  heavy libraries loaded")
    for label, argv in cases:
        seconds, modules, heavy = measure(argv, runs)
        shown = "-" if argv is None else (", ".join(heavy) or "none")
        print(f"{label:<34} {seconds * 1000:7.0f} ms {modules or '':>8}  {shown}", flush=True)


if __name__ == "__main__":
    main()
