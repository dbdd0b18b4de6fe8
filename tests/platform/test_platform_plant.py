"""Loading plant tables: column naming, missing cells, timing and bad files; then served over HTTP."""

import datetime as dt

import numpy as np
import pytest

from corvane_kit.platform import PlantData, format_time, parse_time, running_platform
from corvane_kit.vocabulary import TimeFormatError, parse_wire_time
from platform_helpers import at, historian_get


@pytest.fixture
def table(tmp_path):
    path = tmp_path / "plant.txt"
    path.write_text("u1 u2 y\n1 2 3\nnan 5 NA\n\n7 - 9\n")
    return path


@pytest.mark.parametrize(
    "names, prefix, expected",
    [
        (None, "", ["u1", "u2", "y"]),
        ({"u1": "FIC101.PV", "y": "C4"}, "", ["FIC101.PV", "u2", "C4"]),
        (None, "DEB.", ["DEB.u1", "DEB.u2", "DEB.y"]),
    ],
)
def test_column_names(table, names, prefix, expected):
    assert PlantData.from_table(table, names=names, prefix=prefix).names == expected


def test_missing_cells_become_null_and_start_and_period_are_used(table):
    plant = PlantData.from_table(table, start="2026-01-05 00:00:00", period_ms=60_000)
    with running_platform(plant) as platform:
        rows = historian_get(platform, "u2", end="2026-01-05 00:03:00").json()
        assert rows == [[at(0), 2.0], [at(0) + 60_000, 5.0], [at(0) + 120_000, None]]
        assert [v for _, v in historian_get(platform, "y", end="2026-01-05 00:03:00").json()] == [
            3.0,
            None,
            9.0,
        ]


@pytest.mark.parametrize(
    "text, fragment",
    [
        ("", "header"),
        ("a b\n1 2 3\n", ":2:"),
        ("a b\n1 x\n", "'x'"),
    ],
)
def test_bad_tables(tmp_path, text, fragment):
    path = tmp_path / "bad.txt"
    path.write_text(text)
    with pytest.raises(ValueError, match=fragment):
        PlantData.from_table(path)


def test_renaming_an_unknown_column_is_refused(table):
    with pytest.raises(ValueError, match="u9"):
        PlantData.from_table(table, names={"u9": "X"})


def test_debutanizer_record_loads_whole(debutanizer_table):
    plant = PlantData.from_table(debutanizer_table)
    assert plant.names == ["u1", "u2", "u3", "u4", "u5", "u6", "u7", "y"]
    assert all(len(p.values) == 2394 and not np.isnan(p.values).any() for p in plant)
    assert plant["u1"].values[0] == pytest.approx(0.26890035)


# A time a user writes: the platform's notation or ISO 8601, UTC unless an offset says otherwise.
@pytest.mark.parametrize(
    "text, utc",
    [
        ("2026-03-06 12:00:00", "2026-03-06 12:00:00"),
        ("2026-03-06T12:00:00", "2026-03-06 12:00:00"),
        ("2026-03-06 12:00", "2026-03-06 12:00:00"),
        ("2026-03-06T12:00", "2026-03-06 12:00:00"),
        ("2026-03-06", "2026-03-06 00:00:00"),
        ("2026-03-06T12:00:00Z", "2026-03-06 12:00:00"),
        ("2026-03-06t12:00z", "2026-03-06 12:00:00"),
        ("2026-03-06 12:00:00 Z", "2026-03-06 12:00:00"),
        ("2026-03-06T12:00:00.000Z", "2026-03-06 12:00:00"),
        ("2026-03-06T12:00:00+01:00", "2026-03-06 11:00:00"),
        ("2026-03-06T00:30-0530", "2026-03-06 06:00:00"),
        ("2026-03-06 01:00+02", "2026-03-05 23:00:00"),
        ("  2026-03-06T12:00:00  ", "2026-03-06 12:00:00"),
        (dt.datetime(2026, 3, 6, 12), "2026-03-06 12:00:00"),
        (dt.datetime(2026, 3, 6, 12, tzinfo=dt.timezone(dt.timedelta(hours=-3))), "2026-03-06 15:00:00"),
        (dt.date(2026, 3, 6), "2026-03-06 00:00:00"),
    ],
)
def test_times_are_read_in_the_platforms_notation_and_iso_8601(text, utc):
    assert format_time(parse_time(text)) == utc


EXAMPLE = "e.g. 2026-03-06 12:00:00, 2026-03-06T12:00:00Z, 2026-03-06 12:00+01:00 or 2026-03-06"


@pytest.mark.parametrize(
    "text, message",
    [
        (
            "yesterday",
            "time 'yesterday' is not in the form YYYY-MM-DD HH:MM:SS or ISO 8601 "
            f"({EXAMPLE}; without an offset a time is UTC)",
        ),
        ("2026-3-6 12:00:00", "is not in the form"),
        ("2026-03-06 12", "is not in the form"),
        ("2026-03-06+01:00", "is not in the form"),  # an offset belongs to a time of day
        ("2026-03-06T12:00:00.5", "has a fraction of a second; the platform's times are whole seconds"),
        ("2026-02-30", "time '2026-02-30' is not a valid date and time: day is out of range for month"),
        ("2026-03-06T24:00", "is not a valid date and time: hour must be in 0..23"),
        ("2026-03-06T12:00+24:00", "the offset +24:00 is not one from -23:59 to +23:59"),
        ("2026-03-06T12:00+01:60", "the offset +01:60 is not one"),
        (1772798400000, f"time 1772798400000 is not a time ({EXAMPLE}"),
        ("2026-03-06 " + "9" * 1000, "time '2026-03-06 " + "9" * 24 + "... is not in the form"),
    ],
)
def test_a_time_that_cannot_be_read_says_what_can(text, message):
    with pytest.raises(TimeFormatError) as caught:
        parse_time(text)
    assert message in str(caught.value) and len(str(caught.value)) < 300


def test_the_services_keep_to_their_own_notation():
    assert parse_wire_time("2026-03-06 12:00:00") == parse_time("2026-03-06T12:00:00Z")
    with pytest.raises(TimeFormatError, match="is not in the form YYYY-MM-DD HH:MM:SS"):
        parse_wire_time("2026-03-06T12:00:00")
