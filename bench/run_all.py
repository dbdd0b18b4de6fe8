"""Runs every benchmark script of this folder in turn; each prints its own figures."""

import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).parent
# monitor_tep_figures.py is left out: it simulates days of plant time and runs for many minutes.
SCRIPTS = [
    "bench_cli_start.py",
    "bench_evaluation.py",
    "bench_evaluator.py",
    "bench_acquisition.py",
    "bench_limits.py",
    "bench_tables.py",
    "bench_tep.py",
    "bench_fleet_checks.py",
    "bench_monitor.py",
    "leak_check.py",
]

failed = 0
for name in SCRIPTS:
    print(f"\n### {name}", flush=True)
    failed |= subprocess.run([sys.executable, str(HERE / name)]).returncode != 0
sys.exit(1 if failed else 0)
