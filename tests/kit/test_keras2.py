"""The Keras 2 rule of the kit's Keras tools: judged by the package behind tf.keras's backend."""

import sys
import types

import pytest

from corvane_kit import keras2


def fake_tensorflow(monkeypatch, backend_name, version):
    package = types.ModuleType(backend_name.partition(".")[0])
    if version is not None:
        package.__version__ = version
    monkeypatch.setitem(sys.modules, package.__name__, package)
    backend = types.SimpleNamespace(__name__=backend_name)
    return types.SimpleNamespace(keras=types.SimpleNamespace(backend=backend))


@pytest.mark.parametrize(
    "backend_name, version, refusal",
    [
        ("probe_tf_keras.api._v2.keras.backend", "2.21.0", None),
        ("probe_keras._tf_keras.keras.backend", "3.16.0", "Keras 3.16.0 (package probe_keras)"),
        # Only the first part of the name counts: a Keras 2 name deeper in it changes nothing.
        ("probe_keras3.tf_keras.backend", "3.0.1", "Keras 3.0.1 (package probe_keras3)"),
        ("probe_bare.backend", None, "Keras unknown (package probe_bare)"),
        ("probe_twenty.backend", "20.1", "Keras 20.1 (package probe_twenty)"),
    ],
)
def test_keras_2_is_judged_by_the_providing_package(monkeypatch, backend_name, version, refusal):
    tf = fake_tensorflow(monkeypatch, backend_name, version)
    if refusal is None:
        keras2.require_keras_2(tf)
        return
    with pytest.raises(ImportError) as caught:
        keras2.require_keras_2(tf)
    message = str(caught.value)
    assert message.startswith(f"tensorflow.keras is {refusal}, not the Keras 2 API: ")
    assert "TF_USE_LEGACY_KERAS=1 before TensorFlow is first imported" in message
