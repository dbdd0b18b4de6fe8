"""Access to the Keras 2 API (tf-keras) the same way the extension gets it: tensorflow.keras with
TF_USE_LEGACY_KERAS=1 unless the process chose otherwise before TensorFlow loaded."""
import os
import sys

ADVICE = ("import Corvane (or corvane_kit's Keras tools) before TensorFlow, or set "
          "TF_USE_LEGACY_KERAS=1 before TensorFlow is first imported")


def tensorflow():
    # TensorFlow reads the switch when it loads; set later, it would only reach child processes.
    if "tensorflow" not in sys.modules:
        os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
    import tensorflow as tf

    # tf-keras's tensorflow.keras carries no version of its own; Keras 3's says "3.x".
    version = getattr(tf.keras, "__version__", None)
    if version is not None and not version.startswith("2."):
        raise ImportError(f"tensorflow.keras is Keras {version}, not the Keras 2 API: {ADVICE}")
    return tf


def models():
    tf = tensorflow()
    return tf.keras.models
