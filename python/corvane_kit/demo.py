"""A first look at the module: import it within a throw-away deployment and evaluate rmse."""
import sys
import tempfile
from pathlib import Path


def run() -> int:
    with tempfile.TemporaryDirectory(prefix="corvane-demo-") as folder:
        Path(folder, "config.py").write_text('_ULO_IP = "127.0.0.1"\n_CLEAN_IP = "127.0.0.1:8080"\n')
        Path(folder, "Lutrine.py").write_text('"""Deployment sibling module."""\n')
        sys.path.insert(0, folder)
        import numpy as np
        import tensorflow as tf

        import Corvane

        measured = np.array([[0.10, 0.20], [0.30, 0.40], [0.50, 0.60]])
        predicted = measured + np.array([[0.01, -0.02], [0.00, 0.03], [-0.01, 0.00]])
        with tf.Graph().as_default(), tf.compat.v1.Session():
            value = Corvane.rmse(predicted, measured).eval()
        print(f"Corvane.rmse of a 3x2 block: {value:.6f}")
    return 0
