"""The evaluation scope opens a v1 session in a fresh graph and closes it, also on failure."""

import Corvane

import numpy as np
import pytest
import tensorflow as tf

from networks import record


class RecordingTF:
    """TensorFlow as the module sees it, with a Session class that records its life."""

    def __init__(self):
        events = self.events = []

        class Session(tf.compat.v1.Session):
            def __enter__(self):
                events.append(("enter", tf.compat.v1.get_default_graph() is self.graph))
                return super().__enter__()

            def __exit__(self, *exc):
                events.append(("exit", exc[0]))
                answer = super().__exit__(*exc)
                events.append(("closed", self._closed))
                return answer

        self.compat = type("compat", (), {"v1": type("v1", (), {"Session": Session})})

    def __getattr__(self, name):
        return getattr(tf, name)


@pytest.mark.parametrize("fail", [False, True])
def test_session_is_closed_on_the_way_out(corvane, net32, fail):
    rec = corvane.tf = RecordingTF()
    rng = np.random.default_rng(1)
    x, y = rng.normal(size=(10, 3)), rng.normal(size=(12 if fail else 10, 2))

    def call():
        return Corvane.test_offline_main(
            record([0.0] * 3, [1.0] * 3),
            record([0.0] * 2, [1.0] * 2),
            x,
            y,
            net32.definition,
            net32.weight_list(),
        )

    if fail:
        with pytest.raises(ValueError):
            call()
    else:
        call()
    assert rec.events[0] == ("enter", True)
    assert rec.events[1][0] == "exit" and (rec.events[1][1] is ValueError) == fail
    assert rec.events[2] == ("closed", True)


def test_global_execution_mode_is_left_alone(net32):
    rng = np.random.default_rng(1)
    Corvane.main(
        record([0.0] * 3, [1.0] * 3),
        record([0.0] * 2, [1.0] * 2),
        rng.normal(size=(5, 3)),
        rng.normal(size=(5, 2)),
        net32.definition,
        net32.weight_list(),
    )
    assert tf.executing_eagerly()
