"""The embedded plants' table: the names a fleet file may give, the line for each wrong one, and
a kind of plant added as one module and one entry."""

import sys

import pytest

from corvane_kit.monitor import plants


@pytest.mark.parametrize(
    "name, fault",
    [
        ("debutanizer", None),
        ("tep:kinetics_drift", None),
        ("tep:nope", "no shipped TEP record 'nope' (known: "),
        ("tep", "plant 'tep' needs a record: use \"tep:RECORD\" (known: "),
        ("debutanizer:x", "plant 'debutanizer' has no records to choose"),
        ("moon", 'unknown plant \'moon\': use "debutanizer" or "tep:RECORD"'),
        (5, "unknown plant 5: use"),
    ],
)
def test_a_plant_name_is_taken_or_refused_with_one_line(name, fault):
    found = plants.known_plant(name)
    if fault is None:
        assert found is None
    else:
        assert found is not None and found.startswith(fault) and "\n" not in found


def test_a_kind_of_plant_is_one_module_and_one_entry(tmp_path, monkeypatch):
    (tmp_path / "moon_plant.py").write_text(
        "from corvane_kit.platform.testing import make_plant\n"
        "def records():\n    return ('north', 'south')\n"
        "def load(record):\n    return make_plant({'M.' + record.upper(): [1.0, 2.0, 3.0]})\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setitem(plants.PLANTS, "moon", "moon_plant")
    assert plants.known_plant("moon:north") is None
    assert plants.known_plant("moon:west").startswith("no shipped MOON record 'west'")
    assert '"moon:RECORD"' in plants.usage()
    assert list(plants.load_plant("moon:south").points) == ["M.SOUTH"]
    sys.modules.pop("moon_plant", None)


def test_a_kind_whose_module_cannot_be_imported_is_refused_alone(monkeypatch):
    monkeypatch.setitem(plants.PLANTS, "gone", "corvane_kit.no_such_plant_module")
    assert plants.known_plant("gone:x").startswith("plant 'gone:...' cannot be served here")
    assert plants.known_plant("debutanizer") is None
    with pytest.raises(ValueError, match="cannot be served here"):
        plants.load_plant("gone:x")
