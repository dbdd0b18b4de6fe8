"""Access to the Keras 2 API (tf-keras) the same way the extension gets it: tensorflow.keras with
TF_USE_LEGACY_KERAS=1 unless the process chose otherwise before TensorFlow loaded."""
import os


def tensorflow():
    os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
    import tensorflow as tf

    return tf


def models():
    tf = tensorflow()
    return tf.keras.models
