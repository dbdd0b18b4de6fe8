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
    args = {"hours": 0.5, "disturbances": (("idv_08", 0.0), ("idv_13", 0.25)), "seed": 6,
            "start": "2026-06-01 00:00:00", "period_s": 180}
    monkeypatch.setattr(records, "SHIPPED_RECORDS", {"short": ShippedRecord("half an hour", args)})
    out = io.StringIO()
    timings = records.regenerate(out_dir=tmp_path, out=out)
    plant, meta = generator.read_record_with_meta(tmp_path / "short.csv.gz")
    fresh = simulate(0.5, disturbances=args["disturbances"], seed=6, start=args["start"], cache=False)
    assert np.array_equal(np.column_stack([plant[t].values for t in TAGS]),
                          np.column_stack([fresh[t].values for t in TAGS]))
    assert meta == {**args, "disturbances": [["idv_08", 0.0], ["idv_13", 0.25]]}
    assert timings["short"] > 0 and "per simulated day" in out.getvalue()


@pytest.fixture(scope="module")
def trained_twice(tmp_path_factory):
    folders = [tmp_path_factory.mktemp(f"train{i}") for i in range(2)]
    for folder in folders:
        train.train(folder, epochs=3, out=io.StringIO())
    return folders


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
    for sensor in sensors:
        assert check_document(sensor.document()) == []
        assert sensor.inputs == soft_sensors()[0].inputs
    manifest = json.loads((folder / "sensors.json").read_text())
    assert manifest["trained_on"]["train_hours"] == [12.0, 72.0]
