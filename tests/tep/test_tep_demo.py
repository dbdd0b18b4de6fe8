"""The TEP demo end to end on both routes, its figures against the sensors' own, and the command."""

import io
import os
import struct
import subprocess
import sys

import pytest

from corvane_kit.tep import demo as tep_demo
from corvane_kit.tep import soft_sensors

SENSORS = soft_sensors()


def table_rows(text):
    """Output table of the report: "name piece" -> (n, RMSE)."""
    lines = text.split("\noutput ")[1].splitlines()[1:]
    rows = {}
    for line in lines:
        if not line.strip():
            break
        name, piece, n, rmse = line.split()[:4]
        rows[name, piece] = (int(n), float(rmse))
    return rows


@pytest.mark.parametrize(
    "fallback, route, requests, period_min",
    [
        (False, "True, True, True: cleaning service", "historian 0, cleaning 3", 5),
        (True, "False, False, False: historian (fallback)", "historian 254, cleaning 0", 3),
    ],
)
def test_tep_demo_runs_on_both_routes(tmp_path, fallback, route, requests, period_min):
    out, plot = io.StringIO(), tmp_path / "tep.png"
    assert tep_demo.run(fallback=fallback, plot_path=plot, out=out) == 0
    text = out.getvalue()
    assert f"route (CleanOrNot)   {route}" in text
    assert f"requests sent        {requests}" in text
    assert sum(len(s.inputs) + 1 for s in SENSORS) * 2 == 254  # points x pieces on the fallback
    rows = table_rows(text)
    pieces = {label: (b - a) * 60 // period_min for label, a, b in tep_demo.PIECES["kinetics_drift"]}
    for sensor in SENSORS:
        figures = sensor.figures["kinetics_drift"]
        for piece, key in (("normal", "baseline"), ("drift", "drift")):
            n, rmse = rows[sensor.name, piece]
            assert n == pieces[piece]
            # The fallback delivers the record's own rows: the training script's figures exactly.
            tolerance = 1e-4 if fallback else 0.1 * figures[key]["network"]
            assert rmse == pytest.approx(figures[key]["network"], abs=tolerance)
    assert rows["purge_B", "drift"][1] > 2 * rows["purge_B", "normal"][1]
    data = plot.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", data[16:24]) == (1000, 1920)
    assert str(plot.resolve()) in text


@pytest.mark.parametrize(
    "args, code, needle",
    [
        (["--fallback", "--no-plot"], 0, "historian (fallback)"),
        (["--data", "x.txt"], 2, "--data is for the debutanizer demo"),
    ],
)
def test_demo_command(tmp_path, args, code, needle):
    out = subprocess.run(
        [sys.executable, "-m", "corvane_kit", "demo", "--plant", "tep", *args],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=tmp_path,
        env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3"},
    )
    assert out.returncode == code, out.stderr
    assert needle in out.stdout + out.stderr and "Traceback" not in out.stderr
    assert not list(tmp_path.iterdir())  # --no-plot writes nothing
