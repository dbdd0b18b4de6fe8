"""Access to the Keras 2 API (tf-keras) the same way the extension gets it: tensorflow.keras with
TF_USE_LEGACY_KERAS=1 unless the process chose otherwise before TensorFlow loaded.

The Keras 2 rule, one test made in two places, here (`require_keras_2`) and by the extension's
start-up (src/module/startup.cpp, `require_keras_2`): tensorflow.keras is the Keras 2 API when the
package that provides its `backend` module (the first part of that module's name: `tf_keras` for
tf-keras, `keras` for Keras 3) has a `__version__` that starts with "2."; a package without a
version is not taken for Keras 2. Change both together."""

import importlib
import os
import sys

ADVICE = (
    "import Corvane (or corvane_kit's Keras tools) before TensorFlow, or set "
    "TF_USE_LEGACY_KERAS=1 before TensorFlow is first imported"
)


def keras_provider(tf):
    """The package behind tf.keras and its version ("unknown" when it carries none)."""
    package = tf.keras.backend.__name__.partition(".")[0]
    version = getattr(importlib.import_module(package), "__version__", "unknown")
    return package, str(version)


def require_keras_2(tf):
    """Raises ImportError unless tf.keras is the Keras 2 API, by the rule above."""
    package, version = keras_provider(tf)
    if not version.startswith("2."):
        raise ImportError(
            f"tensorflow.keras is Keras {version} (package {package}), not the Keras 2 API: {ADVICE}"
        )


def tensorflow():
    # TensorFlow reads the switch when it loads; set later, it would only reach child processes.
    if "tensorflow" not in sys.modules:
        os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
    import tensorflow as tf

    require_keras_2(tf)
    return tf


def models():
    tf = tensorflow()
    return tf.keras.models
