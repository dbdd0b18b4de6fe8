"""test_offline_main: reconstruction, errors, state table and the self-scaled error index."""

import copy
import json

import Corvane

import numpy as np
import pytest

from networks import Expected, record


def offline(net, mms1, mms2, x, y, definition=None, weight=None):
    weight = net.weight_list() if weight is None else weight
    return Corvane.test_offline_main(
        mms1, mms2, x, y, net.definition if definition is None else definition, weight
    )


def test_result_layout_and_figures(net32, block):
    mms1, mms2, x, y = block
    result = offline(net32, mms1, mms2, x, y)
    exp = Expected(net32, mms1, mms2, x, y)
    assert list(result) == ["reconData", "errorData", "paraState", "FAI"]
    # Rows are samples here, and the error is measured minus predicted.
    np.testing.assert_allclose(result["reconData"], exp.y_data, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(result["errorData"], y - exp.y_data, rtol=1e-5, atol=1e-5)
    assert result["paraState"] == [[0, 0]]
    assert all(type(v) is int for v in result["paraState"][0])
    assert len(result["FAI"]) == 1 and isinstance(result["FAI"][0], np.floating)
    assert result["FAI"][0] == pytest.approx(exp.fai, rel=1e-5)


def test_error_index_ignores_the_output_scaler(net32, block):
    mms1, mms2, x, y = block
    other2 = record([1.0, 2.0], [0.5, 3.0])
    a, b = offline(net32, mms1, mms2, x, y), offline(net32, mms1, other2, x, y)
    assert a["FAI"] == b["FAI"]
    assert a["reconData"] != b["reconData"] and a["errorData"] != b["errorData"]


def test_constant_output_column_scales_to_zero(net_single):
    rng = np.random.default_rng(2)
    x, y = rng.normal(size=(20, 4)), np.full((20, 1), 3.5)
    mms1, mms2 = record([0.0] * 4, [1.0] * 4), record([0.0], [1.0])
    result = offline(net_single, mms1, mms2, x, y)
    p = net_single.forward(x)
    assert result["FAI"][0] == pytest.approx(np.sqrt(np.mean(p**2)), rel=1e-5)
    assert result["paraState"] == [[0]] and np.shape(result["reconData"]) == (20, 1)


def test_nested_lists_match_arrays(net32, block):
    mms1, mms2, x, y = block
    assert offline(net32, mms1, mms2, x, y.tolist()) == offline(net32, mms1, mms2, x, y)


def test_definition_as_json_text_fails_in_the_build(net32, block):
    weight = net32.weight_list()
    with pytest.raises(TypeError):
        offline(net32, *block, definition=json.dumps(net32.definition), weight=weight)
    assert all(isinstance(w, np.ndarray) for w in weight)


def test_sample_counts_that_differ_fail_in_the_error_index(net32, block):
    mms1, mms2, x, y = block
    with pytest.raises(ValueError, match="Dimensions must be equal"):
        offline(net32, mms1, mms2, x[:30], y[:40])


def test_weights_are_converted_in_place(net32, block):
    weight = net32.weight_list()
    offline(net32, *copy.deepcopy(block), weight=weight)
    assert all(isinstance(w, np.ndarray) for w in weight)
