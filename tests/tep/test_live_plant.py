"""The living TEP plant: its data are those of a batch run, grow only with its clock, end at a trip,
and the services answer only up to the plant's now."""

import math

import numpy as np
import pytest
import requests

from corvane_kit.platform import SimulatedPlatform, format_time
from corvane_kit.tep import simulate
from corvane_kit.tep.live import MAX_SPEED, LivePlant
from waiting import SteppedClock, wait_until

HOUR_MS = 3_600_000


def test_live_values_are_those_of_the_batch_run_with_onsets_after_settling():
    live = LivePlant(
        speed=MAX_SPEED,
        settling_hours=1,
        hours=1,
        seed=3,
        disturbances=[("idv_04", 0.5)],
        start="2026-03-02 00:00:00",
    )
    with live:
        assert live.finished.wait(60)
    batch = simulate(2, disturbances=[("idv_08", 0), ("idv_04", 1.5)], seed=3, cache=False)
    for tag in (
        "TEP.REACTOR_COOLING_WATER_VALVE",
        "TEP.PURGE_B_CONCENTRATION",
        "TEP.REACTOR_COOLING_WATER_VALVE_MEAN_6H",
    ):
        grown, whole = live.data[tag].values, batch[tag].values
        assert len(grown) == len(whole) + 1
        np.testing.assert_array_equal(grown[: len(whole)], whole)
    assert live.tripped is None and live.error is None


def test_data_and_answers_never_run_past_the_plant_clock():
    clock = SteppedClock(1000.0)
    live = LivePlant(speed=3600, settling_hours=0.5, seed=1, clock=clock)
    with live, SimulatedPlatform(live.data) as platform:
        serving = live.serving_ms
        # Settled ahead: the data reach the start of serving before the clock moves.
        assert live.data.known_end_ms() == serving + 1
        clock.advance_to(clock() + 0.5)  # half a plant hour
        wait_until(lambda: live.data.known_end_ms() == serving + HOUR_MS // 2 + 1, 60, "half an hour's data")
        assert live.now_ms() == serving + HOUR_MS // 2
        # A query reaching a day past now gets the samples that exist, none beyond.
        params = {
            "ItemName": "TEP.REACTOR_PRESSURE",
            "StartingTime": format_time(serving),
            "TerminalTime": format_time(serving + 24 * HOUR_MS),
        }
        rows = requests.get(platform.historian_url, params=params, timeout=10).json()
        assert [r[0] for r in rows] == list(range(serving, serving + HOUR_MS // 2 + 1, 180_000))
        assert all(r[1] is not None for r in rows)
        cleaned = requests.get(
            platform.cleaning_url,
            timeout=10,
            params={
                "ItemsInfo": str([{"ItemName": "TEP.REACTOR_PRESSURE"}]),
                "SamplingTimePeriods": str(
                    [
                        {
                            "StartingTime": format_time(serving),
                            "TerminalTime": format_time(serving + 24 * HOUR_MS),
                        }
                    ]
                ),
                "SamplingPeriod": "600000",
            },
        ).json()
        assert cleaned["Times"][-1] == serving + HOUR_MS // 2  # the last 10-min instant at or before now
        assert len(cleaned["Times"]) == 4
        clock.advance_to(clock() + 0.5)
        wait_until(lambda: live.data.known_end_ms() == serving + HOUR_MS + 1, 60, "an hour's data")


def test_a_trip_ends_the_values_and_the_answers_run_on_with_the_clock():
    live = LivePlant(speed=MAX_SPEED, settling_hours=0.5, seed=2, disturbances=[("idv_06", 0)])
    with live, SimulatedPlatform(live.data) as platform:
        assert live.finished.wait(120)
        end = live.data.values_end_ms()
        assert live.tripped and "tripped" in live.tripped and "hour" in live.tripped
        assert all(len(p.values) == len(live.data["TEP.REACTOR_PRESSURE"].values) for p in live.data)
        # The clock runs on: the historian answers up to it, null past the last values.
        now = live.now_ms()
        assert now > end
        first = end - 1 - 2 * 180_000
        rows = requests.get(
            platform.historian_url,
            timeout=10,
            params={
                "ItemName": "TEP.REACTOR_PRESSURE",
                "StartingTime": format_time(first),
                "TerminalTime": format_time(now + 2 * 24 * HOUR_MS),
                "SamplingPeriod": "180000",
            },
        ).json()
        assert [r[0] for r in rows[:3]] == [first, first + 180_000, end - 1]
        assert all(r[1] is not None for r in rows[:3]) and all(r[1] is None for r in rows[3:])
        assert now - 180_000 < rows[-1][0] <= live.now_ms()
        # The cleaning service has nothing to give past the trip.
        cleaned = requests.get(
            platform.cleaning_url,
            timeout=10,
            params={
                "ItemsInfo": str([{"ItemName": "TEP.REACTOR_PRESSURE"}]),
                "SamplingTimePeriods": str(
                    [
                        {
                            "StartingTime": format_time(end + HOUR_MS),
                            "TerminalTime": format_time(end + 2 * HOUR_MS),
                        }
                    ]
                ),
                "SamplingPeriod": "180000",
            },
        ).json()
        assert cleaned["Times"] == []
    tripped_at_h = (end - live.serving_ms) / HOUR_MS
    assert 5 < tripped_at_h < 12


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"speed": 0}, "speed"),
        ({"speed": math.nan}, "speed"),
        ({"speed": MAX_SPEED * 2}, "speed"),
        ({"hours": 0}, "hours"),
        ({"seed": 1.5}, "seed"),
        ({"disturbances": [("idv_99", 1)]}, "unknown disturbance"),
        ({"disturbances": [("idv_04", -1)]}, "onset"),
    ],
)
def test_bad_settings_are_refused(kwargs, message):
    with pytest.raises((ValueError, TypeError), match=message):
        LivePlant(**kwargs)


def test_serve_live_prints_addresses_and_clock_and_stops_on_sigterm(tmp_path):
    import re
    import signal
    import subprocess
    import sys

    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "corvane_kit",
            "serve",
            "--plant",
            "tep",
            "--live",
            "--speed",
            "3600",
            "--disturbance",
            "idv_04@1",
            "--seed",
            "4",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
    )
    try:
        lines = []
        while not any("plant 2026-03-06 13:" in line for line in lines):
            line = proc.stdout.readline()
            assert line, proc.stderr.read()
            lines.append(line)
        text = "".join(lines)
        host = re.search(r'_ULO_IP = "([\d.]+)"', text).group(1)
        assert re.search(r'_CLEAN_IP = "[\d.]+:\d+"', text)
        assert "3600 plant s per s" in text and "idv_04 at 2026-03-06 13:00:00 (hour 1)" in text
        # Served up to its now: three days are asked for, the answer ends at the plant's clock,
        # past 13:00 (the simulation may trail the printed clock by a sample or two), and a later
        # answer ends later.

        def last_row():
            rows = requests.get(
                f"http://{host}:9000/ulowebapi/ulotime/GetSamplingValueArrayFloat",
                params={
                    "ItemName": "TEP.REACTOR_PRESSURE",
                    "StartingTime": "2026-03-06 12:00:00",
                    "TerminalTime": "2026-03-09 00:00:00",
                },
                timeout=10,
            ).json()
            return format_time(rows[-1][0])

        def past_the_onset():
            last = last_row()
            return last if last >= "2026-03-06 13:00:00" else None

        first = wait_until(past_the_onset, 60, "rows past 13:00")
        assert first < "2026-03-08 23:57:00"
        wait_until(lambda: last_row() > first, 60, f"rows past {first}: the answer does not grow")
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(20) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--live"], "--live needs --plant tep"),
        (["--plant", "tep", "--live", "--record", "normal"], "--record"),
        (["--plant", "tep", "--live", "--speed", "-3"], "speed"),
    ],
)
def test_serve_live_refuses_with_one_line(argv, message):
    import subprocess
    import sys

    proc = subprocess.run(
        [sys.executable, "-m", "corvane_kit", "serve", *argv], capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 2 and proc.stderr.count("\n") == 1 and message in proc.stderr
