"""The shipped TEP soft sensors: usable documents, scalers fitted on normal operation only, and
Corvane.main reproducing the published figures (docs/results/figures.toml; the baselines
recomputed here independently)."""

import json
import pathlib
import tomllib

import numpy as np
import pytest

from corvane_kit.model_document import check_document, read_document
from corvane_kit.tep import shipped_record, soft_sensors, tag_info
from corvane_kit.tep.sensors import data_dir
from corvane_kit.tep.tags import POINTS

FIGURES = pathlib.Path(__file__).resolve().parents[2] / "docs" / "results" / "figures.toml"
SENSORS = {s.name: s for s in soft_sensors()}
# Trained on the "normal" record (the others learn from runs of other seeds, checked where the
# training is: test_tep_scripts).
ON_RECORD = sorted(
    s["name"]
    for s in json.loads((data_dir() / "sensors.json").read_text())["sensors"]
    if "trained_on" not in s
)
ROWS_PER_HOUR = 20


@pytest.fixture(scope="module")
def records():
    return {name: shipped_record(name) for name in ("normal", "kinetics_drift")}


def window(hours_from, hours_to):
    return slice(int(hours_from * ROWS_PER_HOUR), int(hours_to * ROWS_PER_HOUR))


def columns(plant, tags, rows):
    return np.column_stack([plant[t].values[rows] for t in tags])


def evaluate(corvane, sensor, plant, rows):
    """RMSE of the sensor over `rows` of the record, through Corvane.main, and the result."""
    doc = read_document(sensor.document())
    x, y = columns(plant, sensor.inputs, rows), columns(plant, [sensor.target], rows)
    result = corvane.main(doc.mms1, doc.mms2, x, y, doc.filename, doc.weight)
    recon = np.asarray(result["reconData"][0])
    return float(np.sqrt(np.mean((recon - y[:, 0]) ** 2))), result


def published_rows(table):
    """Cells of a table of the published figures after its first, keyed by sensor name."""
    rows = tomllib.loads(FIGURES.read_text(encoding="utf-8"))[table]["rows"]
    return {row[0].strip("`"): row[1:] for row in rows}


def test_three_analyzers_one_of_each_kind():
    assert len(SENSORS) >= 3
    streams = {tag_info(s.target).source.split("_")[0] for s in SENSORS.values()}
    assert {"reactor", "purge", "stripper"} <= streams
    for sensor in SENSORS.values():
        assert tag_info(sensor.target).kind == "analyzer"
        # Only fast points and their trailing means feed a sensor: no analysis, its own least.
        assert {tag_info(t).kind for t in sensor.inputs} <= {"continuous", "manipulated", "mean"}
        assert len(set(sensor.inputs)) == len(sensor.inputs) and set(sensor.inputs) <= set(POINTS)
        assert sensor.document_path.parent == data_dir() and sensor.document_path.is_file()
        assert sensor.points == [*sensor.inputs, sensor.target]
        assert sensor.type_codes == ["0"] * len(sensor.inputs) + ["1"]


@pytest.mark.parametrize("name", sorted(SENSORS))
def test_documents_pass_the_check(name):
    assert check_document(SENSORS[name].document()) == []
    doc = read_document(SENSORS[name].document())
    assert (doc.inputs, doc.outputs) == (len(SENSORS[name].inputs), 1)
    assert json.loads(SENSORS[name].document()).keys() == {"weight", "filename", "mms1", "mms2"}


def test_one_sensor_learns_from_other_runs():
    assert sorted(SENSORS) == sorted(["purge_B", *ON_RECORD])


@pytest.mark.parametrize("name", ON_RECORD)
def test_scalers_are_fitted_on_normal_operation_after_settling(records, name):
    sensor, normal = SENSORS[name], records["normal"]
    doc = read_document(sensor.document())
    train = window(12, 72)
    x, y = columns(normal, sensor.inputs, train), columns(normal, [sensor.target], train)
    assert np.allclose(doc.mms1["data_min_"], x.min(axis=0)) and np.allclose(
        doc.mms1["data_max_"], x.max(axis=0)
    )
    assert np.allclose(doc.mms2["data_min_"], y.min(axis=0)) and np.allclose(
        doc.mms2["data_max_"], y.max(axis=0)
    )
    # Including the settling hours would have widened at least one range.
    with_settling = columns(normal, [*sensor.inputs, sensor.target], window(0, 72))
    assert not np.allclose(with_settling.min(axis=0), np.r_[x.min(axis=0), y.min(axis=0)])


def lstsq_baseline(x_train, y_train, x_test):
    design = np.hstack([x_train, np.ones((len(x_train), 1))])
    coef, *_ = np.linalg.lstsq(design, y_train, rcond=None)
    return np.hstack([x_test, np.ones((len(x_test), 1))]) @ coef


def rmse(a, b):
    return float(np.sqrt(np.mean((np.asarray(a) - np.asarray(b)) ** 2)))


@pytest.mark.parametrize("name", sorted(SENSORS))
def test_test_split_figures_match_the_published_ones(corvane, records, name):
    sensor, normal = SENSORS[name], records["normal"]
    table = published_rows("tep_test_split")
    network, linear, _ridge, previous, held, spread = (float(c) for c in table[name])
    got, result = evaluate(corvane, sensor, normal, window(72, 96))
    assert len(result["reconData"][0]) == 24 * ROWS_PER_HOUR
    assert round(got, 4) == pytest.approx(network, abs=1.5e-4)
    assert sensor.figures["network"] == pytest.approx(got, abs=1e-4)

    train, test = window(12, 72), window(72, 96)
    x, y = columns(normal, sensor.inputs, slice(None)), normal[sensor.target].values
    if name in ON_RECORD:
        assert rmse(lstsq_baseline(x[train], y[train], x[test]), y[test]) == pytest.approx(linear, abs=1e-4)
        assert rmse(np.full(test.stop - test.start, y[train][-1]), y[test]) == pytest.approx(held, abs=1e-4)
    per_analysis = round(tag_info(sensor.target).analysis_period_h * ROWS_PER_HOUR)
    shifted = y[test.start - per_analysis : test.stop - per_analysis]
    assert rmse(shifted, y[test]) == pytest.approx(previous, abs=1e-4)
    assert np.std(y[test]) == pytest.approx(spread, abs=1e-4)


@pytest.mark.parametrize("name", sorted(SENSORS))
def test_drift_figures_match_the_published_ones(corvane, records, name):
    table = published_rows("tep_drift")
    baseline, after = (float(c) for c in table[name][0:2])
    drift = records["kinetics_drift"]
    assert round(evaluate(corvane, SENSORS[name], drift, window(12, 48))[0], 4) == pytest.approx(
        baseline, abs=1.5e-4
    )
    assert round(evaluate(corvane, SENSORS[name], drift, window(54, 96))[0], 4) == pytest.approx(
        after, abs=1.5e-4
    )


def test_drift_moves_the_reaction_side_sensors_only():
    figures = {n: s.figures["kinetics_drift"] for n, s in SENSORS.items()}
    ratio = {n: f["drift"]["network"] / f["baseline"]["network"] for n, f in figures.items()}
    assert ratio["purge_B"] > 2 and ratio["feed_A"] > 1.5 and ratio["product_G"] < 1.5
