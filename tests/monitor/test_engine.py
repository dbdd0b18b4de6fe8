"""Monitor runs on a small local Dask cluster against the embedded debutanizer platform: the
stored windows, failed windows, resume, a killed worker, the report and the command line."""

import csv
import math
import os
import signal
import sqlite3
import tempfile

import pytest

from corvane_kit.cli import main as cli_main
from corvane_kit.monitor.engine import dask_client, monitor
from corvane_kit.monitor.fleet import parse_fleet
from corvane_kit.monitor.store import COLUMNS, DB_FILE
from corvane_kit.monitor.window_data import window_figures
from corvane_kit.platform import parse_time
from monitor_helpers import TAG_LIST, fleet_text, sensor_block

T0, T1 = parse_time("2026-01-06 04:00:00"), parse_time("2026-01-07 04:00:00")
# Baseline 01-05 04:00..01-06 04:00 (six 4-hour windows) plus the six of [T0, T1): 12 per sensor.
PER_SENSOR = 12
BROKEN = sensor_block(
    "broken",
    points="[" + ", ".join(f'"{t}"' for t in [*TAG_LIST, "DB.NOPE"]) + "]",
    types="[0, 0, 0, 0, 0, 0, 0, 1, 2]",
    dead=None,
    limit=None,
    uplow=None,
)
FLEET = fleet_text(sensor_block("c4"), sensor_block("c4-raw", dead=None, limit=None, uplow=None), BROKEN)


@pytest.fixture(scope="module")
def client():
    with dask_client(workers=2) as c:
        yield c


def read_rows(folder):
    with open(folder / "windows.csv", newline="") as fh:
        reader = csv.DictReader(fh)
        assert reader.fieldnames == COLUMNS
        return list(reader)


def keys(rows):
    return [(r["sensor"], r["start"]) for r in rows]


@pytest.mark.parametrize(
    "error, recon, clean, expected",
    [
        (
            [0.1, -0.1, 0.3, -0.3],
            [1.0, 2.0, 3.0, 4.0],
            True,
            dict(route="cleaning", samples=4, rmse=math.sqrt(0.05), mae=0.2, bias=0.0, r2=1 - 0.2 / 6.0),
        ),  # measured 0.9, 2.1, 2.7, 4.3: SST 6.0
        (
            [0.5, 0.5],
            [1.5, 1.5],
            False,
            dict(route="history", samples=2, rmse=0.5, mae=0.5, bias=0.5, r2=math.nan),
        ),  # flat target
        ([], [], True, dict(route="cleaning", samples=0, rmse=math.nan, bias=math.nan)),
    ],
)
def test_window_figures(error, recon, clean, expected):
    got = window_figures({"errorData": [error], "reconData": [recon], "CleanOrNot": clean, "SPE": 0.125})
    assert got["spe"] == 0.125
    for key, want in expected.items():
        if isinstance(want, float) and math.isnan(want):
            assert math.isnan(got[key]), key
        else:
            assert got[key] == pytest.approx(want), key


@pytest.mark.parametrize(
    "available_gb, tensorflow, expected",
    [
        (3.0, True, 2),
        (3.0, False, 15),
        (1.0, False, 5),
        (0.5, True, 1),
        (100.0, True, 15),
    ],
)
def test_the_default_cluster_fits_the_workers_of_its_route(monkeypatch, available_gb, tensorflow, expected):
    import psutil

    from corvane_kit.monitor import engine

    monkeypatch.setattr(engine.os, "sched_getaffinity", lambda _: set(range(15)), raising=False)
    monkeypatch.setattr(
        psutil, "virtual_memory", lambda: type("Memory", (), {"available": available_gb * 1e9})()
    )
    assert engine.default_workers(tensorflow) == expected


def test_run_stores_every_window_and_records_failures(client, tmp_path):
    fleet = parse_fleet(FLEET)
    seen = []
    summary = monitor(fleet, T0, T1, tmp_path, client=client, on_row=seen.append)
    rows = read_rows(tmp_path)
    assert summary.planned == summary.run == len(rows) == len(seen) == 3 * PER_SENSOR
    assert len(set(keys(rows))) == len(rows)
    by = {name: [r for r in rows if r["sensor"] == name] for name in ("c4", "c4-raw", "broken")}
    # An unknown point fails both routes: every window of that sensor is recorded with its error.
    assert all(r["status"] == "failed" and r["error"] for r in by["broken"])
    assert summary.failed == PER_SENSOR
    for r in by["c4"] + by["c4-raw"]:
        assert r["status"] in ("ok", "alarm") and not r["error"]
        assert r["route"] == "cleaning" and 0 < int(r["samples"]) <= 48
        rmse, mae, bias = float(r["rmse"]), float(r["mae"]), float(r["bias"])
        assert rmse >= mae >= abs(bias)
    # Cleaning drops samples in some windows, so the two settings differ somewhere.
    assert [r["samples"] for r in by["c4"]] != [r["samples"] for r in by["c4-raw"]]
    assert [r["start"] for r in by["c4"]] == sorted(r["start"] for r in by["c4"])
    statuses = {a.sensor.name: a.status.status for a in summary.sensors}
    assert statuses["broken"] == "no baseline" and statuses["c4"] in ("ok", "alarm")

    page = (tmp_path / "report.html").read_text()
    # RMSE, bias EWMA, bias, T², Q and the range test for each sensor with figures.
    assert page.count("<svg") == 12
    assert "src=" not in page and "<link" not in page  # nothing outside the file
    for name in ("c4", "c4-raw", "broken"):
        assert f'id="{name}"' in page
    assert "12 window(s) without figures" in page and page.count(" failed: ") == 12


def test_rerun_does_only_missing_windows(client, tmp_path):
    fleet = parse_fleet(FLEET)
    first = monitor(fleet, T0, T1, tmp_path, client=client, report=False)
    assert first.run == 3 * PER_SENSOR
    again = monitor(fleet, T0, T1, tmp_path, client=client, report=False)
    assert (again.run, again.before) == (0, 3 * PER_SENSOR)
    # Lose five finished rows (a stop before they were stored): only they are redone.
    rows = read_rows(tmp_path)
    lost = rows[7:12]
    with sqlite3.connect(tmp_path / DB_FILE) as db:
        db.executemany("DELETE FROM windows WHERE sensor = ? AND start = ?", keys(lost))
    db.close()
    (tmp_path / "windows.csv").unlink()  # rebuilt from the store by the next run
    done = []
    third = monitor(fleet, T0, T1, tmp_path, client=client, report=False, on_row=done.append)
    assert third.run == 5 and sorted(keys(done)) == sorted(keys(lost))
    final = read_rows(tmp_path)
    assert sorted(keys(final)) == sorted(keys(rows))
    # Failed windows stay failed on a plain rerun and are redone when asked.
    retry = monitor(fleet, T0, T1, tmp_path, client=client, report=False, retry_failed=True)
    assert retry.run == PER_SENSOR and retry.failed == PER_SENSOR
    # A longer span adds only its new windows.
    longer = monitor(fleet, T0, T1 + 2 * 4 * 3_600_000, tmp_path, client=client, report=False)
    assert longer.run == 3 * 2
    assert len(set(keys(read_rows(tmp_path)))) == len(read_rows(tmp_path)) == 3 * (PER_SENSOR + 2)


def test_changed_sensor_settings_are_refused_in_the_same_folder(client, tmp_path):
    from corvane_kit.monitor.store import StoreError

    monitor(parse_fleet(fleet_text(sensor_block("c4"))), T0, T0, tmp_path, client=client, report=False)
    changed = parse_fleet(fleet_text(sensor_block("c4", condition='"[DB.REFLUX_FLOW]>=0.5"')))
    with pytest.raises(StoreError, match="c4"):
        monitor(changed, T0, T1, tmp_path, client=client, report=False)


def test_a_killed_worker_costs_no_window(tmp_path):
    fleet = parse_fleet(fleet_text(sensor_block("a"), sensor_block("b", dead=None)))
    with dask_client(workers=2) as client:
        pids = set(client.run(os.getpid).values())
        victim = sorted(pids)[0]
        after_kill = []

        def kill_once(row):
            if after_kill or len(kill_once.rows) < 3:
                kill_once.rows.append(row)
                if after_kill:
                    after_kill.append(row)
                return
            os.kill(victim, signal.SIGKILL)
            after_kill.append(row)

        kill_once.rows = []
        summary = monitor(fleet, T0, T1, tmp_path, client=client, report=False, on_row=kill_once)
        alive = set(client.run(os.getpid).values())
    rows = read_rows(tmp_path)
    assert victim not in alive  # the kill did happen, mid-run
    assert len(after_kill) > 5
    assert summary.run == summary.planned == len(rows) == 2 * PER_SENSOR
    assert len(set(keys(rows))) == len(rows)  # every window once
    assert summary.failed == 0 and all(r["status"] in ("ok", "alarm") for r in rows)


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--from", "2026-01-06 04:00:00"], "--from and --to are required"),
        (["--from", "2026-01-06 04:00:00", "--to", "2026-01-05 04:00:00"], "--to must be after"),
        (["--from", "yesterday", "--to", "2026-01-05 04:00:00"], "is not in the form"),
        # ISO 8601 read, offset included: the same instant twice.
        (["--from", "2026-01-06T04:00:00Z", "--to", "2026-01-06 05:00+01:00"], "--to must be after"),
        (
            ["--from", "2026-01-06 04:00:00", "--to", "2026-01-07 04:00:00", "--workers", "0"],
            "--workers must be at least 1",
        ),
        (
            ["--from", "2026-01-06 04:00:00", "--to", "2026-01-07 04:00:00", "--window-limit", "nan"],
            "is not a number of seconds",
        ),
        (["--example", "debutanizer"], "give a fleet file or --example, not both"),
    ],
)
def test_command_line_usage_errors(tmp_path, capsys, argv, message):
    fleet = tmp_path / "fleet.toml"
    fleet.write_text(FLEET)
    with pytest.raises(SystemExit) as stop:
        cli_main(["monitor", str(fleet), "--out", str(tmp_path / "out"), *argv])
    err = capsys.readouterr().err
    # argparse's form: the usage, then one line naming the program and the fault.
    assert stop.value.code == 2 and err.startswith("usage: corvane-kit monitor")
    assert err.strip().splitlines()[-1].startswith("corvane-kit monitor: error: ") and message in err
    assert not (tmp_path / "out").exists()


def test_command_line_lists_fleet_faults(tmp_path, capsys):
    fleet = tmp_path / "fleet.toml"
    fleet.write_text(fleet_text(sensor_block("a", types="[0, 1]"), sensor_block("b", step='"x"')))
    code = cli_main(
        [
            "monitor",
            str(fleet),
            "--from",
            "2026-01-06 04:00:00",
            "--to",
            "2026-01-07 04:00:00",
            "--out",
            str(tmp_path / "out"),
        ]
    )
    err = capsys.readouterr().err
    assert code == 2 and "2 problem(s)" in err
    assert "sensor 1 (a): types has 2 entries for 8 points" in err
    assert "sensor 2 (b): step" in err
    assert not (tmp_path / "out").exists()


def test_command_line_example_runs_on_its_own_cluster(tmp_path, capsys, monkeypatch):
    out = tmp_path / "out"
    # A temporary directory of the test's own, for this process and the workers it starts.
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    assert (
        cli_main(
            [
                "monitor",
                "--example",
                "debutanizer",
                "--out",
                str(out),
                "--workers",
                "2",
                "--to",
                "2026-01-09 06:00:00",
            ]
        )
        == 0
    )
    text = capsys.readouterr().out
    rows = read_rows(out)
    assert "c4-bottoms" in text and f"{len(rows)} windows" in text
    # Example baseline 01-05 06:00..01-08 06:00 (18 windows), from the record's start to 01-09
    # 06:00: 01-05 02:00 is on the 4-hour grid too, so 18 + 1 + 6 per sensor.
    assert len(rows) == 2 * 25 and len(set(keys(rows))) == len(rows)
    assert (out / "report.html").exists() and (out / "fleet.toml").exists()
    assert list(scratch.iterdir()) == []


def test_a_platform_that_stalls_costs_windows_not_the_run(client, tmp_path):
    from corvane_kit.monitor.plants import load_plant
    from corvane_kit.platform import SimulatedPlatform

    with SimulatedPlatform(load_plant("debutanizer")) as platform:
        for service in ("historian", "cleaning"):
            platform.set_fault(service, "delay", seconds=5.0)
        cfg = platform.config_values()
        text = fleet_text(
            sensor_block("c4"),
            platform=(
                f'ulo_ip = "{cfg["_ULO_IP"]}"\nclean_ip = "{cfg["_CLEAN_IP"]}"\n'
                "connect_timeout = 0.5\nread_timeout = 0.5"
            ),
        )
        # Only the six baseline windows: an empty span adds none.
        summary = monitor(parse_fleet(text), T0, T0, tmp_path, client=client, report=False)
    rows = read_rows(tmp_path)
    assert summary.run == summary.failed == len(rows) == 6
    # 5-second stalls cut at 0.5 s, not waited out: a stall waited out would have answered.
    assert all("timed out" in r["error"].lower() or "timeout" in r["error"].lower() for r in rows), [
        r["error"] for r in rows
    ]
