"""A TEP record on the simulated platform: read back over HTTP through Corvane.get_history_value,
and served by the command line (`serve --plant tep`)."""

import os
import re
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest
import requests

from corvane_kit.platform import format_time, parse_time, running_platform
from corvane_kit.platform.plant import instants
from corvane_kit.tep import shipped_record, simulate
from waiting import wait_until

TIMEOUT = 10
FEED_A = "TEP.REACTOR_FEED_A_CONCENTRATION"
PRESSURE = "TEP.REACTOR_PRESSURE"
PURGE_VALVE = "TEP.PURGE_VALVE"
PIECES = [("2026-03-02 13:00:00", "2026-03-02 14:00:00"), ("2026-03-03 00:00:00", "2026-03-03 00:30:00")]


@pytest.fixture(scope="module")
def normal():
    return shipped_record("normal")


@pytest.mark.parametrize("interval", [180_000, 60_000, 600_000])
def test_history_fetch_reads_the_record_back(corvane, deployment, normal, interval):
    points = [PRESSURE, FEED_A, PURGE_VALVE]
    with running_platform(normal) as platform:
        deployment._ULO_IP = platform.ulo_ip
        x_data, rows = corvane.get_history_value(
            ",".join(points), ";".join(f"{a},{b}" for a, b in PIECES), interval, "0,1,0"
        )
        assert platform.request_count("historian") == len(points) * len(PIECES)
    times = np.concatenate([instants(parse_time(a), parse_time(b), interval) for a, b in PIECES])
    expected = np.array([normal[p].value_at(times) for p in points])
    assert rows.shape == (3, len(times)) and np.array_equal(rows, expected)
    assert np.array_equal(np.asarray(x_data), expected[[0, 2]].T)
    if interval == 60_000:
        # Sampling faster than the record shows every analysis held for six minutes.
        feed = rows[1][:20]
        assert (feed[1:] != feed[:-1]).sum() <= 4


def serve(*args, env):
    proc = subprocess.Popen(
        [sys.executable, "-m", "corvane_kit", "serve", "--plant", "tep", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    lines = []
    threading.Thread(target=lambda: lines.extend(iter(proc.stdout.readline, "")), daemon=True).start()

    def printed():
        assert proc.poll() is None, proc.stderr.read()
        return any(line.startswith("# points") for line in lines)

    wait_until(printed, 120, "the platform's addresses")
    return proc, "".join(lines)


def fetch(ulo, item, start, end):
    r = requests.get(
        f"http://{ulo}:9000/ulowebapi/ulotime/GetSamplingValueArrayFloat",
        timeout=TIMEOUT,
        params={"ItemName": item, "StartingTime": start, "TerminalTime": end},
    )
    r.raise_for_status()
    return [v for _, v in r.json()]


@pytest.mark.parametrize(
    "args, expected",
    [
        ([], lambda: shipped_record("normal")),
        (["--record", "kinetics_drift"], lambda: shipped_record("kinetics_drift")),
        (
            [
                "--hours",
                "0.5",
                "--disturbance",
                "idv_08",
                "--disturbance",
                "idv_13@0.25",
                "--seed",
                "3",
                "--start",
                "2026-04-01 00:00:00",
            ],
            lambda: simulate(
                0.5, disturbances=[("idv_08", 0), ("idv_13", 0.25)], seed=3, start="2026-04-01 00:00:00"
            ),
        ),
    ],
)
def test_serve_plant_tep(args, expected):
    # The server inherits the test's private cache, and the check below reads what it filled.
    proc, out = serve(*args, env=dict(os.environ))
    try:
        ulo = re.search(r'^_ULO_IP = "([\d.]+)"$', out, re.M).group(1)
        assert PRESSURE in out.splitlines()[-1]
        plant = expected()  # a simulation comes from the cache the server filled
        point = plant[FEED_A]
        start = point.start_ms
        got = fetch(ulo, FEED_A, format_time(start), format_time(start + 10 * point.period_ms))
        assert got == point.values[:10].tolist()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize(
    "args, needle",
    [
        (["--record", "nope"], "no shipped TEP record"),
        (["--record", "normal", "--hours", "2"], "does not go with"),
        (["--disturbance", "idv_99@1"], "unknown disturbance"),
        (["--start", "2026-04-01 00:00:00"], "keeps its own clock"),
    ],
)
def test_serve_plant_tep_refuses_bad_options(args, needle):
    out = subprocess.run(
        [sys.executable, "-m", "corvane_kit", "serve", "--plant", "tep", *args],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 2 and needle in out.stderr, out.stderr
