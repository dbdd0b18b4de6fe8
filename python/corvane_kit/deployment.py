"""The deployment around the extension: its sibling modules `config` and `Lutrine`, which the
host provides and the module imports at start-up."""
from __future__ import annotations

import importlib
import sys
import tempfile
from pathlib import Path

LUTRINE = '"""Sibling module of the deployment: it only has to be importable."""\n'


def write_deployment(folder, ulo_ip: str, clean_ip: str) -> Path:
    """Writes config.py (the two service addresses) and Lutrine.py into `folder`."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "config.py").write_text(
        '"""Deployment settings: where the historian and the cleaning service listen."""\n'
        f"_ULO_IP = {ulo_ip!r}\n_CLEAN_IP = {clean_ip!r}\n")
    (folder / "Lutrine.py").write_text(LUTRINE)
    return folder


def import_corvane(ulo_ip: str = "127.0.0.1", clean_ip: str = "127.0.0.1:9"):
    """Imports Corvane, providing a deployment in a temporary folder when the process has none.

    When `config` already comes from the host's deployment it is used as it is; otherwise the
    given addresses go into a fresh one, which is removed again once the import is done (the
    module reads its sibling modules at start-up only). Returns (Corvane, config).
    """
    if "Corvane" not in sys.modules:
        try:
            importlib.import_module("config")
            importlib.import_module("Lutrine")
        except ImportError:
            with tempfile.TemporaryDirectory(prefix="corvane-deployment-") as folder:
                write_deployment(folder, ulo_ip, clean_ip)
                sys.path.insert(0, folder)
                importlib.invalidate_caches()
                try:
                    import Corvane  # noqa: F401
                finally:
                    sys.path.remove(folder)
    import config
    import Corvane

    return Corvane, config


def quiet_keras() -> None:
    """Keras 2 prints a progress bar for every predict; a report reads better without it."""
    import tensorflow as tf

    tf.keras.utils.disable_interactive_logging()
