"""main: the evaluation run against an independent NumPy reading of its figures."""

import copy
import json

import Corvane

import numpy as np
import pytest
import tensorflow as tf

from networks import Expected, record

TOL = dict(rel=1e-5, abs=1e-5)


def run(net, mms1, mms2, x, y, definition=None, weight=None):
    weight = net.weight_list() if weight is None else weight
    return Corvane.main(mms1, mms2, x, y, net.definition if definition is None else definition, weight)


def test_result_keys_orientation_and_figures(net32, block):
    mms1, mms2, x, y = block
    result = run(net32, mms1, mms2, x, y)
    exp = Expected(net32, mms1, mms2, x, y)
    assert list(result) == ["reconData", "errorData", "SPE", "mse", "x", "time1", "time2"]
    assert np.shape(result["reconData"]) == (2, 250) and np.shape(result["errorData"]) == (2, 250)
    np.testing.assert_allclose(result["reconData"], exp.y_data.T, rtol=1e-5, atol=1e-5)
    # Prediction minus measurement, one series per output.
    np.testing.assert_allclose(result["errorData"], (exp.y_data - y).T, rtol=1e-5, atol=1e-5)
    assert isinstance(result["SPE"], np.floating)
    assert result["SPE"] == pytest.approx(exp.spe, **TOL)
    assert isinstance(result["mse"], list) and len(result["mse"]) == 250
    np.testing.assert_allclose(result["mse"], exp.mse, rtol=1e-5, atol=1e-6)
    assert result["x"] == x.tolist()
    assert all(isinstance(result[k], float) and result[k] >= 0 for k in ("time1", "time2"))
    assert all(isinstance(v, float) for row in result["reconData"] for v in row)


def test_spe_is_the_rms_of_the_per_sample_figures(net32, block):
    result = run(net32, *block)
    assert result["SPE"] == pytest.approx(np.sqrt(np.mean(np.square(result["mse"]))), rel=1e-9)


def test_single_output(net_single):
    rng = np.random.default_rng(9)
    x, y = rng.normal(size=(37, 4)), rng.normal(size=(37, 1))
    mms1, mms2 = record([0.0] * 4, [1.0] * 4), record([0.5], [0.25])
    result = run(net_single, mms1, mms2, x, y)
    exp = Expected(net_single, mms1, mms2, x, y)
    assert np.shape(result["reconData"]) == (1, 37) and np.shape(result["x"]) == (37, 4)
    np.testing.assert_allclose(result["mse"], np.abs(exp.p - exp.q)[:, 0], rtol=1e-5, atol=1e-6)


def test_perfect_prediction_gives_zeros(net32, block):
    mms1, mms2, x, _ = block
    first = run(net32, mms1, mms2, x, np.zeros((250, 2)))
    measured = np.array(first["reconData"]).T
    result = run(net32, mms1, mms2, x, measured)
    # Within the single precision of the network's output.
    assert result["SPE"] == pytest.approx(0, abs=1e-6)
    np.testing.assert_allclose(result["mse"], 0, atol=1e-6)
    np.testing.assert_allclose(result["errorData"], 0, atol=1e-5)


def test_only_min_and_scale_take_part(net32, block):
    mms1, mms2, x, y = block
    other1, other2 = record(mms1["min_"], mms1["scale_"], 77), record(mms2["min_"], mms2["scale_"], 78)
    other1["extra"] = "ignored"
    a, b = run(net32, mms1, mms2, x, y), run(net32, other1, other2, x, y)
    assert a["reconData"] == b["reconData"] and a["SPE"] == b["SPE"]


def test_identity_scalers_pass_values_through(net32):
    rng = np.random.default_rng(4)
    x, y = rng.normal(size=(8, 3)), rng.normal(size=(8, 2))
    ident1, ident2 = record([0.0] * 3, [1.0] * 3), record([0.0] * 2, [1.0] * 2)
    result = run(net32, ident1, ident2, x, y)
    np.testing.assert_allclose(np.array(result["reconData"]).T, net32.forward(x), rtol=1e-5, atol=1e-5)


def test_definition_as_json_text_is_built_on_the_second_attempt(net32, block):
    text = json.dumps(net32.definition)
    a = run(net32, *block)
    b = run(net32, *block, definition=text)
    assert a["reconData"] == b["reconData"]


def test_callers_objects(net32, block):
    mms1, mms2, x, y = block
    definition = copy.deepcopy(net32.definition)
    weight = net32.weight_list()
    already = np.array(weight[0])
    weight[0] = already
    before = (copy.deepcopy(mms1), x.copy(), y.copy())
    run(net32, mms1, mms2, x, y, definition=definition, weight=weight)
    # Weights become arrays in place (array entries as copies); nothing else is touched.
    assert all(isinstance(w, np.ndarray) for w in weight)
    assert weight[0] is not already and np.array_equal(weight[0], already)
    assert definition == net32.definition
    assert mms1 == before[0] and np.array_equal(x, before[1]) and np.array_equal(y, before[2])


def test_nested_list_inputs_fail_at_x_after_the_run(net32, block):
    mms1, mms2, x, y = block
    weight = net32.weight_list()
    with pytest.raises(AttributeError, match="'list' object has no attribute 'tolist'"):
        run(net32, mms1, mms2, x.tolist(), y, weight=weight)
    assert all(isinstance(w, np.ndarray) for w in weight)


def test_measured_output_as_nested_lists_is_accepted(net32, block):
    mms1, mms2, x, y = block
    assert run(net32, mms1, mms2, x, y.tolist())["errorData"] == run(net32, *block)["errorData"]


@pytest.mark.parametrize(
    "mutate, error",
    [
        (lambda a: a[0].pop("scale_"), KeyError),
        (lambda a: a.__setitem__(5, tuple(a[5])), TypeError),  # a tuple allows no item assignment
        (lambda a: a.__setitem__(5, a[5][:-1]), ValueError),  # weight count does not fit
        (lambda a: a.__setitem__(2, a[2][:, :2]), ValueError),  # inputs of the wrong width
    ],
)
def test_failures_propagate_unchanged(net32, block, mutate, error):
    mms1, mms2, x, y = copy.deepcopy(block)
    args = [mms1, mms2, x, y, copy.deepcopy(net32.definition), net32.weight_list()]
    mutate(args)
    with pytest.raises(error):
        Corvane.main(*args)


def test_rmse_is_looked_up_in_the_namespace(corvane, net32, block):
    corvane.rmse = lambda a, b: tf.constant(42.0)
    assert run(net32, *block)["SPE"] == pytest.approx(42.0)


def test_unknown_layer_fails_in_the_second_attempt_with_the_first_as_context(net32, block):
    # The first build's TypeError leads to the second attempt, whose failure is what propagates.
    definition = {"class_name": "NoSuchLayer", "config": {}}
    with pytest.raises(TypeError, match="must be str, bytes or bytearray, not dict") as info:
        run(net32, *block, definition=definition)
    assert "built no model" in str(info.value.__context__)
