"""Outputs the pages show without a command of their own above them: what serve prints before it
is ready, and the monitor's refusals of a faulty fleet file and of a damaged output folder. Each is
brought about here and compared with the page."""

import signal
import subprocess
import sys

from corvane_kit.monitor import store
from doc_pages import apart_from_what_varies, shown_output, user_env

SENSOR = """
[[sensor]]
name = "c4"
model = "package:debutanizer_model.json"
points = ["DB.TOP_TEMP", "DB.TOP_PRESS", "DB.REFLUX_FLOW", "DB.NEXT_FLOW", "DB.TRAY6_TEMP",
          "DB.BOTTOM_TEMP1", "DB.BOTTOM_TEMP2", "DB.C4_BOTTOMS"]
types = [0, 0, 0, 0, 0, 0, 0, 1]
condition = "()"
window = "4h"
baseline = ["2026-01-05 06:00:00", "2026-01-08 06:00:00"]
"""
SPAN = ["--from", "2026-01-05 00:00:00", "--to", "2026-01-06 00:00:00"]


def kit(tmp_path, *args):
    return subprocess.run(
        [sys.executable, "-m", "corvane_kit", *args],
        capture_output=True,
        text=True,
        timeout=180,
        cwd=tmp_path,
        env=user_env(tmp_path),
    )


def test_serve_prints_what_the_page_shows_before_it_is_ready(tmp_path):
    shown = shown_output("docs/guide/companion-tools.md", "_ULO_IP = ")
    proc = subprocess.Popen(
        [sys.executable, "-m", "corvane_kit", "serve"],
        cwd=tmp_path,
        env=user_env(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        said = []
        while not said or not said[-1].startswith("# points:"):
            line = proc.stdout.readline()
            assert line, proc.stderr.read()[-2000:]
            said.append(line)
    finally:
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=30)
    assert apart_from_what_varies("".join(said)) == apart_from_what_varies(shown)


def test_a_faulty_fleet_file_is_refused_as_the_reference_shows(tmp_path):
    shown = shown_output("docs/reference/fleet-keys.md", "corvane-kit monitor: error: fleet.toml")
    (tmp_path / "fleet.toml").write_text(
        '[platform]\nplant = "debutanizer"\nread_timeout = inf\n' + SENSOR + "step = 0.0001\n"
    )
    done = kit(tmp_path, "monitor", "fleet.toml", *SPAN, "--out", "out")
    assert done.returncode == 2 and done.stderr == shown and done.stdout == ""


def test_a_damaged_windows_file_is_refused_as_the_reference_shows(tmp_path):
    shown = shown_output("docs/reference/window-columns.md", "corvane-kit monitor: error: DIR/")
    (tmp_path / "fleet.toml").write_text('[platform]\nplant = "debutanizer"\n' + SENSOR + 'step = "4h"\n')
    row = {
        "sensor": "c4",
        "start": "2026-01-05 06:00:00",
        "end": "2026-01-05 10:00:00",
        "route": "cleaning",
        "samples": "48",
        "spe": "0.1",
        "rmse": "x",
        "status": "ok",
    }
    (tmp_path / "DIR").mkdir()
    (tmp_path / "DIR" / "windows.csv").write_text(
        ",".join(store.COLUMNS) + "\n" + ",".join(row.get(c, "") for c in store.COLUMNS) + "\n"
    )
    done = kit(tmp_path, "monitor", "fleet.toml", *SPAN, "--out", "DIR", "--workers", "1")
    assert done.returncode == 1 and done.stderr == shown
