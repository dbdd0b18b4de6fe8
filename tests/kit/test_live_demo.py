"""`corvane-kit demo --live`: the living plant, the follow monitor and its page in one command;
a short run to its end, the page's address printed, nothing left in the temp dir."""

import os
import re
import subprocess
import sys

import pytest

from sanitizer_run import UNDER_ASAN


@pytest.mark.skipif(
    UNDER_ASAN,
    reason="the monitor's first start evaluates the 504 windows of the "
    "normal records with TensorFlow workers, several times slower under the ASan "
    "runtime: past the run's time limit",
)
def test_live_demo_runs_and_leaves_nothing_behind(tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = {**os.environ, "TMPDIR": str(scratch)}
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "corvane_kit",
            "demo",
            "--live",
            "--speed",
            "3600",
            "--hours",
            "5",
            "--disturbance",
            "idv_04@1",
            "--workers",
            "2",
        ],
        capture_output=True,
        text=True,
        # An outer bound only: the first start evaluates the normal records' windows on the live
        # fleet's 10-minute grid (thousands of them), minutes on a loaded machine.
        timeout=900,
        env=env,
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    text = proc.stdout
    assert re.search(r"live page: http://127\.0\.0\.1:\d+/", text)
    assert "following since 2026-03-06 12:00:00" in text
    assert "idv_04 at 2026-03-06 13:00:00 (hour 1)" in text
    stored = re.findall(r"window\(s\) to (\S+ \S+) stored", text)
    # Windows stepped by 10 minutes: the last one closes with the fifth hour.
    assert stored and stored[-1] == "2026-03-06 17:00:00"
    assert list(scratch.iterdir()) == [] and sorted(p.name for p in tmp_path.iterdir()) == ["tmp"]


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--speed", "0"], "speed"),
        (["--page", "nowhere"], "HOST:PORT"),
        (["--hours", "-1"], "--hours"),
        (["--disturbance", "idv_77@1"], "unknown disturbance"),
    ],
)
def test_live_demo_refuses_bad_options(argv, message):
    proc = subprocess.run(
        [sys.executable, "-m", "corvane_kit", "demo", "--live", *argv],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 2
    assert proc.stderr.count("\n") == 1 and "corvane-kit demo: error:" in proc.stderr
    assert message in proc.stderr
