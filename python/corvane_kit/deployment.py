"""The deployment around the extension: its sibling modules `config` and `Lutrine`, which the
host provides and the module imports at start-up."""

from __future__ import annotations

import importlib
import json
import os
import sys
import tempfile
from contextlib import contextmanager
from pathlib import Path

from corvane_kit import signals
from corvane_kit.files import writing

LUTRINE = '"""Sibling module of the deployment: it only has to be importable."""\n'


def config_text(ulo_ip: str, clean_ip: str) -> str:
    """The two assignments of a deployment's `config` module, one per line. JSON string literals
    are Python string literals too, so the same text is what `serve` prints and what it writes."""
    return f"_ULO_IP = {json.dumps(ulo_ip)}\n_CLEAN_IP = {json.dumps(clean_ip)}\n"


def write_config(path, ulo_ip: str, clean_ip: str) -> Path:
    """Writes the `config` module (the two service addresses) to `path`; returns it."""
    path = Path(path)
    docstring = '"""Deployment settings: where the historian and the cleaning service listen."""\n'
    with writing(path, "deployment's config module"):
        path.write_text(docstring + config_text(ulo_ip, clean_ip), encoding="utf-8")
    return path


def write_deployment(folder, ulo_ip: str, clean_ip: str) -> Path:
    """Writes config.py (the two service addresses) and Lutrine.py into `folder`."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    write_config(folder / "config.py", ulo_ip, clean_ip)
    with writing(folder / "Lutrine.py", "deployment's Lutrine module"):
        (folder / "Lutrine.py").write_text(LUTRINE, encoding="utf-8")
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
            with signals.deferred():
                made = tempfile.TemporaryDirectory(prefix="corvane-deployment-")
            try:
                write_deployment(made.name, ulo_ip, clean_ip)
                sys.path.insert(0, made.name)
                importlib.invalidate_caches()
                import Corvane
            finally:
                with signals.deferred():
                    if made.name in sys.path:
                        sys.path.remove(made.name)
                    made.cleanup()
    import Corvane

    import config

    return Corvane, config


# What the companion tools bound every request with: a dead or hostile service costs at most
# a couple of minutes and a bounded amount of memory, and a redirect is never followed.
TOOL_REQUEST_LIMITS = dict(
    connect=5.0, read=60.0, deadline=120.0, max_body_bytes=1 << 30, follow_redirects=False
)


def install_request_limits(
    corvane, *, connect=5.0, read=60.0, deadline=None, max_body_bytes=None, follow_redirects=True
):
    """Bounds every request that Corvane sends: binds a stand-in for `requests` in its namespace.

    `connect` and `read` are the per-step time limits (seconds), `deadline` the total time of one
    request, `max_body_bytes` the largest body accepted (after decompression), and
    `follow_redirects` whether a redirect is followed at all. A limit that ends a request raises
    a Requests exception naming it, so `clean_main` falls back as for a dead service. The module
    itself sets no limit. Returns the stand-in; its `remove()` (or `remove_request_limits`)
    puts the previous binding back.
    """
    from . import request_limits

    return request_limits.install(
        corvane,
        connect=connect,
        read=read,
        deadline=deadline,
        max_body_bytes=max_body_bytes,
        follow_redirects=follow_redirects,
    )


def remove_request_limits(corvane) -> None:
    """Undoes `install_request_limits`: Corvane calls the library it had before again."""
    from . import request_limits

    request_limits.remove(corvane)


@contextmanager
def corvane_for(platform, quiet_import=None):
    """Corvane pointed at `platform`'s services and behind the tools' request limits, for the
    duration of the block (the limits are removed again at its end). `quiet_import(importer,
    *args)` may wrap the import (the command line parks TensorFlow's native start-up lines)."""
    cfg = platform.config_values()
    call = quiet_import or (lambda importer, *args: importer(*args))
    corvane, config = call(import_corvane, cfg["_ULO_IP"], cfg["_CLEAN_IP"])
    # A deployment imported earlier in the process is pointed at this platform.
    config._ULO_IP, config._CLEAN_IP = cfg["_ULO_IP"], cfg["_CLEAN_IP"]
    with install_request_limits(corvane, **TOOL_REQUEST_LIMITS):
        yield corvane


def quiet_import(importer, *args):
    """Runs `importer` (which imports Corvane, and so TensorFlow) with the process's stderr
    parked in a file: TensorFlow's native start-up lines are noise in a program's output (a tool's
    choice; the module itself changes no setting). If the import fails, what it wrote is passed
    on, since it may say why (not on Ctrl-C)."""
    sys.stderr.flush()
    saved = os.dup(2)
    try:
        with signals.deferred():
            parked = tempfile.TemporaryFile()  # noqa: SIM115 (made with signals deferred; the `with` below closes it)
        with parked:
            os.dup2(parked.fileno(), 2)
            try:
                imported = importer(*args)
                # The first device query probes for CUDA, which logs an error on machines
                # without it.
                import tensorflow as tf

                tf.config.list_physical_devices()
                return imported
            except Exception:
                # Ctrl-C is no failure to explain: its lines stay parked.
                os.dup2(saved, 2)
                parked.seek(0)
                sys.stderr.flush()
                os.write(2, parked.read())
                raise
    finally:
        # Also when Ctrl-C comes between parking and the import: stderr is always given back.
        os.dup2(saved, 2)
        os.close(saved)
