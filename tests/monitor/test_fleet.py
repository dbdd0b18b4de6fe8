"""Fleet file reading: the windows it plans, the requests it builds, and one line per fault."""
import pytest

from corvane_kit.monitor.fleet import FleetError, load_fleet, parse_duration, parse_fleet
from corvane_kit.platform import format_time, parse_time
from monitor_helpers import TAG_LIST, fleet_text, sensor_block


@pytest.mark.parametrize("text, ms", [
    ("90m", 5_400_000), ("4h", 14_400_000), ("1d", 86_400_000), ("1h30m", 5_400_000),
    ("45s", 45_000), (600, 600_000), (0.5, 500), ("2.5h", 9_000_000),
])
def test_durations(text, ms):
    assert parse_duration(text) == ms


@pytest.mark.parametrize("text", ["", "4", "h", "4x", "-1h", "0h", 0, -3, True, "4h junk", None])
def test_bad_durations(text):
    with pytest.raises(ValueError):
        parse_duration(text)


def test_valid_fleet_builds_the_request_of_a_window():
    fleet = parse_fleet(fleet_text())
    (s,) = fleet.sensors
    assert s.output == "DB.C4_BOTTOMS" and fleet.platform.plant == "debutanizer"
    req = s.request(parse_time("2026-01-07 00:00:00"), parse_time("2026-01-07 04:00:00"))
    assert req == {
        "point": ",".join(TAG_LIST), "type": "0,0,0,0,0,0,0,1",
        "time": "2026-01-07 00:00:00,2026-01-07 04:00:00", "dead": "1,0,0,0,0,0,0,0",
        "limit": "1,0,0,0,0,0,0,1", "uplow": "0,1;;;;;;;0,1",
        "condition": "[DB.REFLUX_FLOW]>=0.05", "interval": 300000,
    }


def test_windows_lie_on_the_baseline_grid_and_always_include_the_baseline():
    fleet = parse_fleet(fleet_text(sensor_block(window='"4h"', step='"3h"')))
    s = fleet.sensors[0]
    got = [(format_time(a)[5:16], format_time(b)[11:16])
           for a, b in s.windows(parse_time("2026-01-06 08:00:00"), parse_time("2026-01-06 20:00:00"))]
    # Baseline 01-05 04:00..01-06 04:00, grid every 3 h from 04:00: the span adds 10:00, 13:00 and
    # 16:00 (07:00 starts before it, 19:00 ends past it); the baseline's windows come first.
    assert got == [("01-05 04:00", "08:00"), ("01-05 07:00", "11:00"), ("01-05 10:00", "14:00"),
                   ("01-05 13:00", "17:00"), ("01-05 16:00", "20:00"), ("01-05 19:00", "23:00"),
                   ("01-05 22:00", "02:00"), ("01-06 10:00", "14:00"), ("01-06 13:00", "17:00"),
                   ("01-06 16:00", "20:00")]


def test_defaults_fill_in_and_sensor_keys_win():
    fleet = parse_fleet(fleet_text(sensor_block("a"), sensor_block("b", window='"2h"', step='"2h"',
                                                                   dead=None, limit=None, uplow=None)))
    a, b = fleet.sensors
    assert (a.window_ms, b.window_ms) == (4 * 3_600_000, 2 * 3_600_000)
    assert b.dead == ("0",) * 8 and b.uplow == ("",) * 8
    assert a.fingerprint() != b.fingerprint()


def test_model_path_is_relative_to_the_fleet_file(tmp_path):
    from corvane_kit import data_path

    (tmp_path / "models").mkdir()
    (tmp_path / "models" / "m.json").write_text(data_path("debutanizer_model.json").read_text())
    path = tmp_path / "fleet.toml"
    path.write_text(fleet_text(sensor_block(model='"models/m.json"')))
    assert load_fleet(path).sensors[0].model_text.startswith("{")


# One fault per case: the fleet text, and a piece of the one line that must name it.
FAULTS = [
    (fleet_text(sensor_block(types="[0, 0, 0, 0, 0, 0, 0, 0]")), "exactly one point must have type 1"),
    (fleet_text(sensor_block(types="[1, 0, 0, 0, 0, 0, 0, 1]")), "found 2"),
    (fleet_text(sensor_block(types="[0, 1]")), "types has 2 entries for 8 points"),
    (fleet_text(sensor_block(dead="[1, 0]")), "dead has 2 entries for 8 points"),
    (fleet_text(sensor_block(limit="[2, 0, 0, 0, 0, 0, 0, 0]")), "limit entry 2 is not 0 or 1"),
    (fleet_text(sensor_block(uplow='["0,1", "", "", "", "", "", "", "low"]')),
     "has limit 1 but uplow 'low'"),
    (fleet_text(sensor_block(points='["A,B", "C"]')), "points must be a non-empty list"),
    (fleet_text(sensor_block("bad name")), "name must be letters"),
    (fleet_text(sensor_block(model='"missing.json"')), "model 'missing.json' cannot be read"),
    (fleet_text(sensor_block(model=None)), "model must name a model document file"),
    (fleet_text(sensor_block(window='"soon"')), "window: 'soon' is not a duration"),
    (fleet_text(sensor_block(colour='"red"')), "unknown key 'colour'"),
    (fleet_text(sensor_block(baseline='["2026-01-06 00:00:00", "2026-01-05 00:00:00"]')),
     "baseline ends before it starts"),
    (fleet_text(sensor_block(baseline='["yesterday", "2026-01-05 00:00:00"]')),
     "baseline time 'yesterday' is not a time"),
    (fleet_text(sensor_block(baseline='["2026-01-05 00:00:00", "2026-01-05 12:00:00"]')),
     "baseline holds 3 window(s), the limits need at least 6"),
    (fleet_text(sensor_block(interval="-5")), "interval must be a positive whole number"),
    (fleet_text(sensor_block(condition="3")), "condition must be a text"),
    (fleet_text(sensor_block(), sensor_block()), "the name is used twice"),
    (fleet_text(sensor_block() + "[sensor.monitor]\nalarm_m = 4\n"), "alarm_m must be between"),
    (fleet_text(sensor_block() + "[sensor.monitor]\nclip = 9.0\n"), "one window can carry the EWMA"),
    (fleet_text(sensor_block() + "[sensor.monitor]\nspeed = 1\n"), "unknown key(s) 'speed'"),
    (fleet_text(platform='plant = "moon"'), "unknown plant 'moon'"),
    (fleet_text(platform='ulo_ip = "127.0.0.1"'), "needs both ulo_ip and clean_ip"),
    (fleet_text(platform='plant = "debutanizer"\nulo_ip = "1.2.3.4"\nclean_ip = "1.2.3.4:1"'),
     "give either plant"),
    (fleet_text(platform='plant = "debutanizer"\nread_timeout = 0'), "read_timeout must be a positive number"),
    (fleet_text() + "\n[extra]\nx = 1\n", "unknown table or key 'extra'"),
    ("[platform]\nplant = \"debutanizer\"\n", "no [[sensor]] entries"),
    ("[platform\n", "not valid TOML"),
]


@pytest.mark.parametrize("text, line", FAULTS, ids=[f[1][:40] for f in FAULTS])
def test_each_fault_is_one_line(text, line):
    with pytest.raises(FleetError) as info:
        parse_fleet(text)
    assert [p for p in info.value.problems if line in p], info.value.problems
    assert len(info.value.problems) == 1, info.value.problems


def test_every_fault_of_a_file_is_listed_with_its_sensor():
    text = fleet_text(sensor_block("a", types="[0, 1]"), sensor_block("b", window='"x"'),
                      platform='plant = "moon"')
    with pytest.raises(FleetError) as info:
        parse_fleet(text, source="fleet.toml")
    problems = info.value.problems
    assert len(problems) == 3
    assert any(p.startswith("sensor 1 (a): types") for p in problems)
    assert any(p.startswith("sensor 2 (b): window") for p in problems)
    assert str(info.value).startswith("fleet.toml: 3 problem(s)")
