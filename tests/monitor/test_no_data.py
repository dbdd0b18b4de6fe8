"""Windows without usable data, end to end on a small Dask cluster: a plant trip, a span the
platform holds nothing for, a frozen analyzer. Such windows get no figures, take no part in the
limits and never alarm; a run of nothing but such windows says so and exits 1."""

import numpy as np
import pytest

from corvane_kit.cli import main as cli_main
from corvane_kit.monitor.assessment import assess
from corvane_kit.monitor.dashboard import read_rows
from corvane_kit.monitor.engine import dask_client, monitor
from corvane_kit.monitor.fleet import parse_fleet
from corvane_kit.monitor.plants import load_plant
from corvane_kit.platform import SimulatedPlatform, parse_time
from monitor_helpers import TAG_LIST, fleet_text, sensor_block

H = 3_600_000
T0 = parse_time("2026-01-06 04:00:00")  # the baseline (six 4-hour windows) ends here
ANALYZER = TAG_LIST[7]


@pytest.fixture(scope="module")
def plant():
    """The debutanizer record with a frozen analyzer in 04:00-08:00 and the plant stopped (every
    point null) from 14:00 to 21:00 on 2026-01-06."""
    p = load_plant("debutanizer")
    a = p[ANALYZER]
    i0 = (T0 - a.start_ms) // a.period_ms
    a.values[i0 : i0 + 48] = a.values[i0]
    for point in p:
        j = (T0 + 10 * H - point.start_ms) // point.period_ms
        point.values[j : j + 84] = np.nan
    return p


@pytest.fixture(scope="module")
def client():
    with dask_client(workers=2) as c:
        yield c


def test_trip_gap_and_frozen_analyzer_are_no_data(client, plant, tmp_path):
    fleet = parse_fleet(fleet_text(sensor_block("c4", dead=None, limit=None, uplow=None)))
    beyond = parse_time("2027-01-06 04:00:00")  # a year after the record
    with SimulatedPlatform(plant) as platform:
        cfg = platform.config_values()
        addresses = (cfg["_ULO_IP"], cfg["_CLEAN_IP"], 5.0, 60.0)
        summary = monitor(fleet, T0, T0 + 24 * H, tmp_path / "a", client=client, addresses=addresses)
        later = monitor(
            fleet, beyond, beyond + 8 * H, tmp_path / "b", client=client, addresses=addresses, report=False
        )
    stored = read_rows(tmp_path / "a")
    rows = {r["start"][11:16]: r for r in stored if parse_time(r["start"]) >= T0}
    expected = {
        "04:00": "analyzer DB.",
        "08:00": None,
        "12:00": "missing or null",
        "16:00": "no samples",
        "20:00": "missing or null",
        "00:00": None,
    }
    for start, reason in expected.items():
        r = rows[start]
        if reason is None:
            assert r["status"] in ("ok", "alarm") and r["rmse"], start
            continue
        assert r["status"] == "no-data" and reason in r["error"], (start, r["error"])
        assert r["rmse"] == r["bias"] == r["t2"] == r["alarm_kind"] == "", start
    a = summary.sensors[0]
    assert a.limits.baseline_windows == 6 and a.count("no-data") == 4
    full = assess(fleet.sensors[0], stored)
    assert all(st is None for st, r in zip(full.states, full.rows, strict=True) if r["status"] == "no-data")
    page = (tmp_path / "a" / "report.html").read_text()
    assert "4 window(s) without figures" in page
    far = read_rows(tmp_path / "b")
    assert [r["status"] for r in far if parse_time(r["start"]) >= beyond] == ["no-data"] * 2
    assert later.sensors[0].status.status == "no-data"


def test_a_span_of_nothing_but_no_data_exits_1(tmp_path, capsys):
    fleet = tmp_path / "fleet.toml"
    fleet.write_text(fleet_text(sensor_block("c4")))
    code = cli_main(
        [
            "monitor",
            str(fleet),
            "--from",
            "2027-01-06 04:00:00",
            "--to",
            "2027-01-06 12:00:00",
            "--out",
            str(tmp_path / "out"),
            "--workers",
            "1",
        ]
    )
    err = capsys.readouterr().err.strip().splitlines()
    assert code == 1
    assert [line for line in err if line.startswith("corvane-kit monitor:")] == [
        "corvane-kit monitor: no data: every window from 2027-01-06 04:00:00 to 2027-01-06 "
        "12:00:00 is no-data (the platform holds no usable data there; reasons in windows.csv)"
    ]


def test_a_span_shorter_than_a_window_is_refused(tmp_path, capsys):
    fleet = tmp_path / "fleet.toml"
    fleet.write_text(fleet_text(sensor_block("c4")))
    # A usage error, as the monitor's parser reports it: exit 2 and one line.
    with pytest.raises(SystemExit) as e:
        cli_main(
            [
                "monitor",
                str(fleet),
                "--from",
                "2026-01-06 04:00:00",
                "--to",
                "2026-01-06 06:00:00",
                "--out",
                str(tmp_path / "out"),
            ]
        )
    assert e.value.code == 2 and "holds no whole window" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()
