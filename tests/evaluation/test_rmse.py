"""The error index against NumPy, evaluated the way the evaluating functions do."""

import Corvane

import numpy as np
import pytest
import tensorflow as tf


def evaluated(a, b):
    with tf.Graph().as_default(), tf.compat.v1.Session():
        return Corvane.rmse(a, b).eval()


def reference(a, b):
    return np.sqrt(np.mean((np.asarray(a, float) - np.asarray(b, float)) ** 2))


rng = np.random.default_rng(7)
SHAPES = [(1, 1), (5, 1), (7, 3), (250, 4)]


@pytest.mark.parametrize("shape", SHAPES)
def test_matches_numpy_and_is_symmetric(shape):
    a, b = rng.normal(size=shape), rng.normal(size=shape)
    value = evaluated(a, b)
    assert isinstance(value, np.floating)
    assert value == pytest.approx(reference(a, b), rel=1e-12)
    assert evaluated(b, a) == pytest.approx(value, rel=1e-12)


def test_identical_blocks_give_zero():
    a = rng.normal(size=(9, 2))
    assert evaluated(a, a.copy()) == 0.0


def test_single_output_is_rms_of_differences():
    a, b = np.array([[1.0], [2.0], [4.0]]), np.array([[0.0], [0.0], [0.0]])
    assert evaluated(a, b) == pytest.approx(np.sqrt(21 / 3))


def test_returns_an_unevaluated_tensor_without_a_session():
    t = Corvane.rmse(np.ones((3, 2)), np.zeros((3, 2)))
    assert tf.is_tensor(t)
    assert not isinstance(t, (float, np.floating))
    assert float(t) == pytest.approx(1.0)


def test_graph_tensor_inside_a_graph():
    with tf.Graph().as_default() as g:
        t = Corvane.rmse(np.ones((3, 2)), np.zeros((3, 2)))
        assert t.graph is g
