"""Fleet file reading: the windows it plans, the requests it builds, and one line per fault."""

import pytest

from corvane_kit.monitor.fleet import (
    PLATFORM_KEYS,
    SENSOR_KEYS,
    FleetError,
    load_fleet,
    parse_fleet,
)
from corvane_kit.vocabulary import format_time, parse_duration, parse_time
from monitor_helpers import TAG_LIST, fleet_text, sensor_block


def tags(names) -> str:
    return "[" + ", ".join(f'"{t}"' for t in names) + "]"


@pytest.mark.parametrize(
    "text, ms",
    [
        ("90m", 5_400_000),
        ("4h", 14_400_000),
        ("1d", 86_400_000),
        ("1h30m", 5_400_000),
        ("45s", 45_000),
        (600, 600_000),
        (0.5, 500),
        ("2.5h", 9_000_000),
    ],
)
def test_durations(text, ms):
    assert parse_duration(text) == ms


@pytest.mark.parametrize(
    "text",
    [
        "",
        "4",
        "h",
        "4x",
        "-1h",
        "0h",
        0,
        -3,
        True,
        "4h junk",
        None,
        float("inf"),
        float("nan"),
        10**400,
        "1" * 400 + "s",
        "366d",
        0.0004,
        "\u0664h",
    ],
)
def test_bad_durations(text):
    with pytest.raises(ValueError):
        parse_duration(text)


def test_valid_fleet_builds_the_request_of_a_window():
    fleet = parse_fleet(fleet_text())
    (s,) = fleet.sensors
    assert s.output == "DB.C4_BOTTOMS" and fleet.platform.plant == "debutanizer"
    req = s.request(parse_time("2026-01-07 00:00:00"), parse_time("2026-01-07 04:00:00"))
    assert req == {
        "point": ",".join(TAG_LIST),
        "type": "0,0,0,0,0,0,0,1",
        "time": "2026-01-07 00:00:00,2026-01-07 04:00:00",
        "dead": "1,0,0,0,0,0,0,0",
        "limit": "1,0,0,0,0,0,0,1",
        "uplow": "0,1;;;;;;;0,1",
        "condition": "[DB.REFLUX_FLOW]>=0.05",
        "interval": 300000,
    }


def test_windows_lie_on_the_baseline_grid_and_always_include_the_baseline():
    fleet = parse_fleet(fleet_text(sensor_block(window='"4h"', step='"3h"')))
    s = fleet.sensors[0]
    got = [
        (format_time(a)[5:16], format_time(b)[11:16])
        for a, b in s.windows(parse_time("2026-01-06 08:00:00"), parse_time("2026-01-06 20:00:00"))
    ]
    # Baseline 01-05 04:00..01-06 04:00, grid every 3 h from 04:00: the span adds 10:00, 13:00 and
    # 16:00 (07:00 starts before it, 19:00 ends past it); the baseline's windows come first.
    assert got == [
        ("01-05 04:00", "08:00"),
        ("01-05 07:00", "11:00"),
        ("01-05 10:00", "14:00"),
        ("01-05 13:00", "17:00"),
        ("01-05 16:00", "20:00"),
        ("01-05 19:00", "23:00"),
        ("01-05 22:00", "02:00"),
        ("01-06 10:00", "14:00"),
        ("01-06 13:00", "17:00"),
        ("01-06 16:00", "20:00"),
    ]


def test_defaults_fill_in_and_sensor_keys_win():
    fleet = parse_fleet(
        fleet_text(
            sensor_block("a"),
            sensor_block("b", window='"2h"', step='"2h"', dead=None, limit=None, uplow=None),
        )
    )
    a, b = fleet.sensors
    assert (a.window_ms, b.window_ms) == (4 * 3_600_000, 2 * 3_600_000)
    assert b.dead == ("0",) * 8 and b.uplow == ("",) * 8
    assert a.fingerprint() != b.fingerprint()


@pytest.mark.parametrize(
    "baseline",
    [
        '["2026-01-05T04:00:00", "2026-01-06T04:00:00Z"]',
        '["2026-01-05 05:00+01:00", "2026-01-05T23:00:00-05:00"]',
        "[2026-01-05 04:00:00, 2026-01-06T05:30:00+01:30]",  # TOML's own date-times
    ],
)
def test_a_baseline_may_be_written_in_iso_8601(baseline):
    sensor = parse_fleet(fleet_text(sensor_block(baseline=baseline))).sensors[0]
    assert sensor.baseline == (parse_time("2026-01-05 04:00:00"), parse_time("2026-01-06 04:00:00"))


def test_a_baseline_of_dates_runs_from_midnight_to_midnight():
    for baseline in ('["2026-01-05", "2026-01-06"]', "[2026-01-05, 2026-01-06]"):
        sensor = parse_fleet(fleet_text(sensor_block(baseline=baseline))).sensors[0]
        assert [format_time(t) for t in sensor.baseline] == ["2026-01-05 00:00:00", "2026-01-06 00:00:00"]


def test_model_path_is_relative_to_the_fleet_file(tmp_path):
    from corvane_kit import data_path

    (tmp_path / "models").mkdir()
    (tmp_path / "models" / "m.json").write_text(data_path("debutanizer_model.json").read_text())
    path = tmp_path / "fleet.toml"
    path.write_text(fleet_text(sensor_block(model='"models/m.json"')))
    assert load_fleet(path).sensors[0].model_text.startswith("{")


# One fault per case: the fleet text, and a piece of the one line that must name it.
FAULTS = [
    (fleet_text(sensor_block(types="[0, 0, 0, 0, 0, 0, 0, 0]")), "types must mark exactly one point 1"),
    (fleet_text(sensor_block(types="[1, 0, 0, 0, 0, 0, 0, 1]")), "found 2"),
    (fleet_text(sensor_block(types="[0, 1]")), "types has 2 entries for 8 points"),
    (fleet_text(sensor_block(dead="[1, 0]")), "dead has 2 entries for 8 points"),
    (fleet_text(sensor_block(limit="[2, 0, 0, 0, 0, 0, 0, 0]")), "limit entry 2 is not 0 or 1"),
    (
        fleet_text(sensor_block(uplow='["0,1", "", "", "", "", "", "", "low"]')),
        "uplow 'low' of point 'DB.C4_BOTTOMS' is not two whole numbers",
    ),
    (fleet_text(sensor_block(points='["A,B", "C"]')), "points must be a non-empty list"),
    (fleet_text(sensor_block("bad name")), "name must be letters"),
    (fleet_text(sensor_block(model='"missing.json"')), "model 'missing.json': cannot be read (no such file)"),
    (fleet_text(sensor_block(model=None)), "model is missing"),
    (fleet_text(sensor_block(window='"soon"')), "window 'soon' is not a duration"),
    (fleet_text(sensor_block(colour='"red"')), "unknown key 'colour'"),
    (
        fleet_text(sensor_block(baseline='["2026-01-06 00:00:00", "2026-01-05 00:00:00"]')),
        "baseline ends before it starts",
    ),
    (
        fleet_text(sensor_block(baseline='["yesterday", "2026-01-05 00:00:00"]')),
        "baseline time 'yesterday' is not in the form YYYY-MM-DD HH:MM:SS or ISO 8601 (e.g. "
        "2026-03-06 12:00:00, 2026-03-06T12:00:00Z",
    ),
    (
        fleet_text(sensor_block(baseline='["2026-02-30", "2026-03-05 00:00:00"]')),
        "baseline time '2026-02-30' is not a valid date and time: day is out of range for month",
    ),
    (
        fleet_text(sensor_block(baseline='["2026-01-05 00:00:00", "2026-01-05 12:00:00"]')),
        "baseline holds 3 window(s), the limits need at least 6",
    ),
    (fleet_text(sensor_block(interval="-5")), "interval must be a whole number of milliseconds"),
    (fleet_text(sensor_block(condition="3")), "condition must be a text"),
    (fleet_text(sensor_block(), sensor_block()), "the name is used twice"),
    (fleet_text(sensor_block() + "[sensor.monitor]\nalarm_m = 4\n"), "alarm_m must be between"),
    (fleet_text(sensor_block() + "[sensor.monitor]\nclip = 9.0\n"), "one window can carry the EWMA"),
    (fleet_text(sensor_block() + "[sensor.monitor]\nspeed = 1\n"), "unknown key(s) 'speed'"),
    (fleet_text(platform='plant = "moon"'), "unknown plant 'moon'"),
    (fleet_text(platform='ulo_ip = "127.0.0.1"'), "needs both ulo_ip and clean_ip"),
    (
        fleet_text(platform='plant = "debutanizer"\nulo_ip = "1.2.3.4"\nclean_ip = "1.2.3.4:1"'),
        "give either plant",
    ),
    (
        fleet_text(platform='plant = "debutanizer"\nread_timeout = 0'),
        "read_timeout must be a number of seconds above 0",
    ),
    (fleet_text() + "\n[extra]\nx = 1\n", "unknown table or key 'extra'"),
    ('[platform]\nplant = "debutanizer"\n', "no [[sensor]] entries"),
    ("[platform\n", "not valid TOML"),
    # Values of the right kind but out of range, non-finite or of another type: refused, each
    # naming its key, never a crash.
    (fleet_text(sensor_block(step="0.0001")), "step 0.0001 is shorter than a millisecond"),
    (fleet_text(sensor_block(step="0.001")), "step 0.001 is shorter than the sampling interval"),
    (fleet_text(sensor_block(window="inf")), "window duration inf must be a positive, finite"),
    (fleet_text(sensor_block(window="nan")), "window duration nan must be a positive, finite"),
    (fleet_text(sensor_block(window="1e300")), "window 1e+300 is longer than a year"),
    (fleet_text(sensor_block(window='"' + "9" * 400 + 'd"')), "window '99999"),
    (fleet_text(sensor_block(step='"400d"')), "step '400d' is longer than a year"),
    (fleet_text(sensor_block(step="[4]")), "step [4] is not a duration"),
    (fleet_text(sensor_block(monitor="5")), "monitor settings: must be a table"),
    (
        fleet_text(
            sensor_block(monitor="5"),
            defaults='window = "4h"\nstep = "4h"\nbaseline = '
            '["2026-01-05 04:00:00", "2026-01-06 04:00:00"]\ncondition = ""\n'
            "[defaults.monitor]\nrmse_k = 3.0\n",
        ),
        "monitor settings: must be a table",
    ),
    (fleet_text(sensor_block(interval=str(2**63 - 1))), "interval must be a whole number"),
    (fleet_text(sensor_block(interval="1.5")), "interval must be a whole number"),
    (fleet_text(sensor_block(interval="true")), "interval must be a whole number"),
    (
        fleet_text(sensor_block(interval="600000", window='"5m"')),
        "window '5m' is shorter than the sampling interval (600,000 ms)",
    ),
    (fleet_text(sensor_block(types="[0, 0, 0, 0, 0, 0, 0.5, 1]")), "types entry 0.5 is not a type"),
    (fleet_text(sensor_block(types='[0, 0, 0, 0, 0, 0, " 0", 1]')), "types entry ' 0' is not a type"),
    (fleet_text(sensor_block(types="[0, 0, 0, 0, 0, 0, 100, 1]")), "types entry 100 is not a type"),
    (
        fleet_text(sensor_block(points=tags(TAG_LIST[:-1] + TAG_LIST[:1]))),
        f"points lists {TAG_LIST[0]!r} more than once",
    ),
    (
        fleet_text(sensor_block(points="[" + ", ".join(['"T"'] * 1001) + "]")),
        "points has 1001 tags, more than 1000",
    ),
    (
        fleet_text(sensor_block(points=tags(["A\\nB", *TAG_LIST[1:]]))),
        "points 'A\\nB' holds a control character",
    ),
    (fleet_text(sensor_block(dead="[1.0, 0, 0, 0, 0, 0, 0, 0]")), "dead entry 1.0 is not 0 or 1"),
    (
        fleet_text(sensor_block(uplow='["0,1", "", "", "", "", "", "", "5,1"]')),
        "uplow '5,1' of point 'DB.C4_BOTTOMS' keeps no value: lo must be below hi",
    ),
    (
        fleet_text(sensor_block(uplow='["0,1", "", "", "", "", "", "", "\u0663,9"]')),
        "is not two whole numbers",
    ),
    (fleet_text(sensor_block(uplow='["0,1", "", "", "", "", "", "", "0;1"]')), "holds ';'"),
    (fleet_text(sensor_block(condition='"x\\n>=1"')), "condition 'x\\n>=1' holds a control"),
    (
        fleet_text(sensor_block(condition='"' + "x" * 4001 + '"')),
        "condition 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx... is 4001 characters long, more than 4000",
    ),
    (
        fleet_text(sensor_block(points=tags(["T" * 201, *TAG_LIST[1:]]))),
        "points 'TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT... is 201 characters long, more than 200",
    ),
    (fleet_text(sensor_block("n" * 101)), "name is longer than 100 characters"),
    (fleet_text(sensor_block("x").replace('"x"', "7")), "name must be letters"),
    (fleet_text(sensor_block(baseline='["2026-01-05 04:00:00"]')), "baseline must be [from, to]"),
    (fleet_text(sensor_block(model="3")), "model must name a model document file"),
    (fleet_text(sensor_block(model='"package:../../__init__.py"')), "names no packaged document"),
    (fleet_text(sensor_block(model='"/dev/zero"')), "not a regular file"),
    (fleet_text(sensor_block(model='"m\\u0000.json"')), "model 'm\\x00.json' holds a control"),
    (fleet_text(sensor_block(model='"/"')), "model '/': cannot be read (is a folder, not a file)"),
    (
        fleet_text(platform='plant = "debutanizer"\nconnect_timeout = nan'),
        "connect_timeout must be a number of seconds above 0 and at most 3600 (an hour), not nan",
    ),
    (fleet_text(platform='plant = "debutanizer"\nread_timeout = inf'), "read_timeout must be"),
    (fleet_text(platform='plant = "debutanizer"\nread_timeout = 7200'), "not 7200"),
    (fleet_text(platform='plant = "debutanizer"\nconnect_timeout = true'), "not True"),
    (
        fleet_text(platform='ulo_ip = "http://10.0.0.1"\nclean_ip = "10.0.0.2:8080"'),
        "ulo_ip 'http://10.0.0.1' is not an address HOST",
    ),
    (
        fleet_text(platform='ulo_ip = "10.0.0.1:9000"\nclean_ip = "10.0.0.2:8080"'),
        "is not an address HOST (the historian's port is fixed at 9000)",
    ),
    (
        fleet_text(platform='ulo_ip = "10.0.0.1"\nclean_ip = "user@evil:80"'),
        "clean_ip 'user@evil:80' is not an address",
    ),
    (
        fleet_text(platform='ulo_ip = "10.0.0.1"\nclean_ip = "10.0.0.2:70000"'),
        "has port 70000; a port is 1-65535",
    ),
    (fleet_text(platform='ulo_ip = "10.0.0.1"\nclean_ip = 8080'), "clean_ip must be a text"),
    (fleet_text(platform="plant = 5"), "unknown plant 5"),
    ('sensor = [1]\n[platform]\nplant = "debutanizer"\n', "sensor 1: must be a table"),
    (
        'defaults = 3\n[platform]\nplant = "debutanizer"\n'
        + sensor_block(
            window='"4h"',
            step='"4h"',
            baseline='["2026-01-05 04:00:00", "2026-01-06 04:00:00"]',
            condition='""',
        ),
        "[defaults] must be a table",
    ),
    ("x = " + "[" * 5000 + "]" * 5000 + "\n", "nested too deeply"),
    ("x = " + "{a = " * 3000 + "1" + "}" * 3000 + "\n", "nested too deeply"),
]


@pytest.mark.parametrize("text, line", FAULTS, ids=[f[1][:40] for f in FAULTS])
def test_each_fault_is_one_line(text, line):
    with pytest.raises(FleetError) as info:
        parse_fleet(text)
    assert [p for p in info.value.problems if line in p], info.value.problems
    assert len(info.value.problems) == 1, info.value.problems
    assert "\n" not in str(info.value) and len(str(info.value)) < 250


def test_every_fault_of_a_file_is_listed_with_its_sensor():
    text = fleet_text(
        sensor_block("a", types="[0, 1]"), sensor_block("b", window='"x"'), platform='plant = "moon"'
    )
    with pytest.raises(FleetError) as info:
        parse_fleet(text, source="fleet.toml")
    problems = info.value.problems
    assert len(problems) == 3
    assert any(p.startswith("sensor 1 (a): types") for p in problems)
    assert any(p.startswith("sensor 2 (b): window") for p in problems)
    assert str(info.value).startswith("fleet.toml: 3 problem(s)")


def test_every_value_fault_of_a_sensor_is_listed_once():
    text = fleet_text(
        sensor_block(window="inf", step="0.0001", interval="-1", dead="[2]", condition="3"),
        platform='plant = "debutanizer"\nread_timeout = nan',
    )
    with pytest.raises(FleetError) as info:
        parse_fleet(text)
    keys = sorted(p.split(": ", 2)[1].split()[0] for p in info.value.problems)
    assert keys == ["condition", "dead", "interval", "read_timeout", "step", "window"], info.value.problems


@pytest.fixture
def fleet_file(tmp_path):
    """Writes a fleet file (text or bytes) next to a copy of the packaged model document."""
    from corvane_kit import data_path

    (tmp_path / "m.json").write_text(data_path("debutanizer_model.json").read_text())

    def write(content, name="fleet.toml"):
        path = tmp_path / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)
        return path

    return write


@pytest.mark.parametrize(
    "make, why",
    [
        (
            lambda p: p.write_bytes(fleet_text().encode().replace(b"c4", b"c4\xff", 1)),
            "line 12: not UTF-8 text",
        ),
        (lambda p: p.mkdir(), "is a folder, not a file"),
        (lambda p: __import__("os").mkfifo(p), "is not a regular file"),
        (lambda p: p.write_bytes(b"#" * (4 * 1024 * 1024 + 1)), "more than the 4 MB a fleet file may have"),
        (lambda p: None, "no such file"),
    ],
    ids=["utf8", "folder", "fifo", "size", "missing"],
)
def test_a_fleet_file_that_cannot_be_read_is_one_line_naming_it(tmp_path, make, why):
    path = tmp_path / "fleet.toml"
    make(path)
    with pytest.raises(FleetError) as info:
        load_fleet(path)
    assert str(info.value) == f"{path}: {info.value.problems[0]}" and why in str(info.value)


def _document(change):
    import json

    from corvane_kit import data_path

    doc = json.loads(data_path("debutanizer_model.json").read_text())
    change(doc)
    return json.dumps(doc)


@pytest.mark.parametrize(
    "content, line",
    [
        ("{not json", "model 'm.json': not JSON"),
        ('{"weight": ' + "[" * 100_000 + "]" * 100_000 + "}", "nested too deeply"),
        (_document(lambda d: d.pop("mms2")), 'member "mms2" is missing'),
        (
            _document(lambda d: d["mms1"].update(scale_=d["mms1"]["scale_"][:-1])),
            '"mms1" entries differ in length',
        ),
        (
            _document(lambda d: [d["mms1"][k].pop() for k in d["mms1"]]),
            "takes 6 input(s), the sensor has 7 point(s) of type 0",
        ),
        (
            _document(lambda d: [d["mms2"][k].append(1.0) for k in d["mms2"]]),
            "gives 2 outputs, the sensor watches one",
        ),
        (
            _document(
                lambda d: d.update(
                    filename={
                        "keras_version": "3.0",
                        "class_name": "Sequential",
                        "config": {
                            "layers": [
                                {"class_name": "Dense", "config": {"units": 1, "activation": {"x": 1}}}
                            ]
                        },
                    }
                )
            ),
            "model 'm.json': cannot be checked (TypeError",
        ),
    ],
    ids=["json", "deep", "member", "scaler", "inputs", "outputs", "checker"],
)
def test_model_document_faults_are_found_without_building_the_network(fleet_file, content, line):
    fleet_file(content, "m.json")
    path = fleet_file(fleet_text(sensor_block(model='"m.json"')))
    with pytest.raises(FleetError) as info:
        load_fleet(path)
    assert [p for p in info.value.problems if line in p and p.startswith("sensor 1 (c4): model")], (
        info.value.problems
    )


def test_a_network_keras_cannot_build_is_refused_by_the_model_check(fleet_file):
    from corvane_kit.monitor.fleet import check_models

    fleet_file(_document(lambda d: d["filename"].update(class_name="NoSuchModel")), "m.json")
    fleet = load_fleet(fleet_file(fleet_text(sensor_block("a", model='"m.json"'), sensor_block("b"))))
    with pytest.raises(FleetError) as info:
        check_models(fleet)
    (problem,) = info.value.problems
    assert problem.startswith("sensor 1 (a): model the installed Keras cannot build")


@pytest.mark.parametrize(
    "window, step, span",
    [
        ("4h", "4h", ("2026-01-06 04:00:00", "2026-01-07 04:00:00")),  # after the baseline
        ("4h", "3h", ("2026-01-05 08:00:00", "2026-01-06 20:00:00")),  # overlapping it
        ("2h", "3h", ("2026-01-05 06:00:00", "2026-01-05 20:00:00")),  # inside it
        ("4h", "4h", ("2025-12-01 00:00:00", "2025-12-03 00:00:00")),  # before it
        ("90m", "1h", ("2026-01-05 05:00:00", "2026-01-05 05:30:00")),  # too short for one
        ("4h", "3h", ("2026-01-03 01:00:00", "2026-01-08 00:00:00")),  # around it
        ("4h", "4h", ("2026-01-07 00:00:00", "2026-01-06 00:00:00")),  # empty
    ],
)
def test_windows_are_made_and_counted_as_the_grid_says(window, step, span):
    (s,) = parse_fleet(fleet_text(sensor_block(window=f'"{window}"', step=f'"{step}"'))).sensors
    lo, hi = map(parse_time, span)
    # Every grid start within 60 days of the baseline, kept where its window fits a span.
    starts = (
        s.baseline[0] + k * s.step_ms
        for k in range(-60 * 86_400_000 // s.step_ms, 60 * 86_400_000 // s.step_ms)
    )
    expected = [
        (a, a + s.window_ms)
        for a in starts
        if any(x <= a and a + s.window_ms <= y for x, y in ((lo, hi), s.baseline))
    ]
    assert s.windows(lo, hi) == expected
    assert s.count_windows(lo, hi) == len(expected)


@pytest.mark.parametrize(
    "sensors, span, planned",
    [
        ([sensor_block("a")], ("0001-01-01 00:00:00", "9999-12-31 00:00:00"), "21,912,"),
        (
            [sensor_block("a", step="300", window="300"), sensor_block("b")],
            ("2020-01-01 00:00:00", "2030-01-01 00:00:00"),
            "1,073,",
        ),
    ],
)
def test_a_plan_past_the_limit_is_refused_before_any_window_is_made(sensors, span, planned):
    from corvane_kit.monitor.engine import plan

    fleet = parse_fleet(fleet_text(*sensors), source="fleet.toml")
    with pytest.raises(FleetError) as info:
        plan(fleet, *map(parse_time, span))
    text = str(info.value)
    assert text.startswith(f"fleet.toml: the run would plan {planned}") and "\n" not in text
    assert "more than the 1,000,000 one run may plan" in text
    # A span the limit allows is planned in full.
    lo = parse_time(span[0])
    assert fleet.check_plan(lo, lo + 86_400_000) == len(plan(fleet, lo, lo + 86_400_000))


@pytest.mark.parametrize(
    "fleet, span, message",
    [
        (
            fleet_text(sensor_block(step="0.0001"), platform='plant = "debutanizer"\nread_timeout = inf'),
            ("2026-01-06 00:00:00", "2026-01-07 00:00:00"),
            "2 problem(s)",
        ),
        (fleet_text(), ("0001-01-01 00:00:00", "9999-12-31 00:00:00"), "the run would plan 21,912,"),
    ],
    ids=["faults", "plan"],
)
def test_the_command_refuses_a_fleet_before_importing_anything_heavy(tmp_path, fleet, span, message):
    import subprocess
    import sys

    (tmp_path / "fleet.toml").write_text(fleet)
    probe = (
        "import sys\nfrom corvane_kit.cli import main\n"
        f"code = main(['monitor', 'fleet.toml', '--from', {span[0]!r}, '--to', {span[1]!r}, "
        "'--out', 'out'])\n"
        "print(code, sorted(m for m in ('tensorflow', 'keras', 'distributed') if m in sys.modules))"
    )
    done = subprocess.run(
        [sys.executable, "-c", probe], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert done.stdout.split("\n")[-2] == "2 []", done
    assert done.stderr.startswith("corvane-kit monitor: error: fleet.toml: ") and message in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fleet.toml"]


# Values of every TOML kind, and the extremes of each, that a slip or a hostile file can hold.
HOSTILE = [
    "5",
    "-1",
    "0",
    "1.5",
    "0.0001",
    "inf",
    "-inf",
    "nan",
    "true",
    '""',
    '"x"',
    "[]",
    "[1]",
    '["a", 1]',
    "[[[1]]]",
    "{}",
    "{a = 1}",
    str(2**63 - 1),
    str(-(2**63)),
    "1e308",
    "2026-01-05 04:00:00",
    '"\\u0000"',
    '"' + "x" * 5000 + '"',
]


@pytest.mark.parametrize("key", sorted(SENSOR_KEYS | PLATFORM_KEYS))
def test_no_value_of_any_key_crashes_the_check(key):
    for value in HOSTILE:
        if key in PLATFORM_KEYS:
            lines = {"plant": '"debutanizer"'} if key != "plant" else {}
            if key in ("ulo_ip", "clean_ip"):
                lines = {"ulo_ip": '"10.0.0.1"', "clean_ip": '"10.0.0.2:80"'}
            lines[key] = value
            text = fleet_text(platform="\n".join(f"{k} = {v}" for k, v in lines.items()))
        elif key == "name":
            text = fleet_text(sensor_block("x").replace('"x"', value))
        else:
            text = fleet_text(sensor_block(**{key: value}))
        try:
            parse_fleet(text)
        except FleetError as e:
            assert all("\n" not in p and len(p) < 300 for p in e.problems), (value, e.problems)
            assert any(key in p for p in e.problems), (value, e.problems)
