"""Loading plant tables: column naming, missing cells, timing and bad files; then served over HTTP."""

import numpy as np
import pytest

from corvane_kit.platform import PlantData, running_platform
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
        assert [v for _, v in historian_get(platform, "y", end="2026-01-05 00:03:00").json()] == [3.0, None, 9.0]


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
