"""The regeneration scripts: records written as their arguments say, sensors trained reproducibly."""

import io
import json

import numpy as np
import pytest

from corvane_kit.model_document import check_document
from corvane_kit.tep import TAGS, generator, records, simulate, train
from corvane_kit.tep.records import ShippedRecord
from corvane_kit.tep.sensors import soft_sensors

pytest.importorskip("tep_studio")


def test_regenerate_writes_what_the_arguments_simulate(tmp_path, monkeypatch):
    args = {
        "hours": 0.5,
        "disturbances": (("idv_08", 0.0), ("idv_13", 0.25)),
        "seed": 6,
        "start": "2026-06-01 00:00:00",
        "period_s": 180,
    }
    monkeypatch.setattr(records, "SHIPPED_RECORDS", {"short": ShippedRecord("half an hour", args)})
    out = io.StringIO()
    timings = records.regenerate(out_dir=tmp_path, out=out)
    plant, meta = generator.read_record_with_meta(tmp_path / "short.csv.gz")
    fresh = simulate(0.5, disturbances=args["disturbances"], seed=6, start=args["start"], cache=False)
    assert np.array_equal(
        np.column_stack([plant[t].values for t in TAGS]), np.column_stack([fresh[t].values for t in TAGS])
    )
    assert meta == {**args, "disturbances": [["idv_08", 0.0], ["idv_13", 0.25]]}
    assert timings["short"] > 0 and "per simulated day" in out.getvalue()


@pytest.fixture(scope="module")
def trained_twice(tmp_path_factory):
    # Two short runs stand in for the purge sensor's training runs (one of them validates).
    patch = pytest.MonkeyPatch()
    patch.setattr(train, "DYNAMIC_RUNS", {**train.DYNAMIC_RUNS, "hours": 13, "seeds": (3, 4)})
    patch.setattr(train, "VALIDATION_RUNS", 1)
    patch.setenv("CORVANE_TEP_CACHE", str(tmp_path_factory.mktemp("tep-cache")))
    folders = [tmp_path_factory.mktemp(f"train{i}") for i in range(2)]
    try:
        for folder in folders:
            train.train(folder, epochs=3, out=io.StringIO())
        yield folders
    finally:
        patch.undo()


def test_training_is_reproducible(trained_twice):
    first, second = trained_twice
    names = sorted(p.name for p in first.iterdir())
    assert names == sorted(p.name for p in second.iterdir()) and "sensors.json" in names
    for name in names:
        assert (first / name).read_bytes() == (second / name).read_bytes(), name


def test_training_writes_usable_sensors(trained_twice):
    folder = trained_twice[0]
    sensors = soft_sensors(folder)
    assert [s.name for s in sensors] == [s.name for s in soft_sensors()]
    shipped = {s.name: s for s in soft_sensors()}
    for sensor in sensors:
        assert check_document(sensor.document()) == []
        assert sensor.inputs == shipped[sensor.name].inputs
    present = shipped["feed_A"].inputs
    assert shipped["purge_B"].inputs == (*present, *(f"{t}_MEAN_6H" for t in present))
    manifest = json.loads((folder / "sensors.json").read_text())
    assert manifest["trained_on"]["train_hours"] == [12.0, 72.0]
    purge = next(s for s in manifest["sensors"] if s["name"] == "purge_B")
    assert purge["trained_on"]["runs"]["seeds"] == [3, 4]
    # Its scalers span the rows of both runs after their settling hours (12 of 13).
    doc = json.loads((folder / "purge_B.json").read_text())
    rows = np.concatenate(
        [np.column_stack([run[t].values for t in purge["inputs"]])[240:] for run in train.dynamic_runs()]
    )
    assert np.allclose(doc["mms1"]["data_min_"], rows.min(axis=0))
    assert np.allclose(doc["mms1"]["data_max_"], rows.max(axis=0))


def test_training_one_sensor_keeps_the_others(trained_twice, tmp_path):
    import shutil

    folder = shutil.copytree(trained_twice[0], tmp_path / "one")
    (folder / "purge_B.json").write_text("stale")
    before = json.loads((folder / "sensors.json").read_text())
    train.train(folder, epochs=3, out=io.StringIO(), only=["feed_A"])
    after = json.loads((folder / "sensors.json").read_text())
    assert after == before
    assert (folder / "feed_A.json").read_bytes() == (trained_twice[0] / "feed_A.json").read_bytes()
    assert (folder / "purge_B.json").read_text() == "stale"
    with pytest.raises(ValueError, match="no TEP sensor purge_C"):
        train.train(folder, epochs=3, out=io.StringIO(), only=["purge_C"])
