"""What a Dask worker process runs: one window's evaluation request through Corvane.clean_main,
boiled down to the window's figures."""
from __future__ import annotations

import logging
import os

# One evaluation at a time per process: TensorFlow's own thread pools would only fight the other
# workers for the cores.
THREAD_ENV = {"TF_NUM_INTRAOP_THREADS": "1", "TF_NUM_INTEROP_THREADS": "1", "OMP_NUM_THREADS": "1",
              "TF_CPP_MIN_LOG_LEVEL": "3"}

_STATE: dict = {}


def corvane_for(ulo_ip: str, clean_ip: str, connect: float, read: float):
    """The process's Corvane, imported once with a deployment this tool writes; every call points
    `config` at the given addresses and keeps the request limits at the given values."""
    if "Corvane" not in _STATE:
        for key, value in THREAD_ENV.items():
            os.environ.setdefault(key, value)
        from corvane_kit import deployment

        # The deployment folder goes again once the import is done; TensorFlow's native start-up
        # lines would otherwise come once per worker on the command's terminal.
        Corvane, config = deployment.quiet_import(deployment.import_corvane, ulo_ip, clean_ip)
        import tensorflow as tf

        # Every window builds a new network, so Keras warns of retracing each time: noise here.
        tf.get_logger().setLevel(logging.ERROR)
        _STATE.update(Corvane=Corvane, config=config, tf=tf, limits=None)
    if _STATE["limits"] != (connect, read):
        # A platform that stops answering must cost a window, not a worker. A later run on the
        # same worker may bring other limits: the earlier stand-in goes first.
        from corvane_kit import deployment

        if "stand_in" in _STATE:
            _STATE.pop("stand_in").remove()
        _STATE["stand_in"] = deployment.install_request_limits(_STATE["Corvane"], **{
            **deployment.TOOL_REQUEST_LIMITS, "connect": connect, "read": read,
            "deadline": connect + read})
        _STATE["limits"] = (connect, read)
    config = _STATE["config"]
    config._ULO_IP, config._CLEAN_IP = ulo_ip, clean_ip
    return _STATE["Corvane"]


def window_figures(result: dict) -> dict:
    """Route, sample count and error figures of a clean_main result with one model output."""
    from corvane_kit.report import OutputFigures

    error = [float(v) for v in result["errorData"][0]]
    recon = [float(v) for v in result["reconData"][0]]
    f = OutputFigures.of("", [r - e for r, e in zip(recon, error)], recon)
    return {"route": "cleaning" if result["CleanOrNot"] else "history", "samples": f.samples,
            "spe": float(result["SPE"]), "rmse": f.rmse, "mae": f.mae, "bias": f.bias, "r2": f.r2}


def evaluate_window(model_text: str, request: dict, platform: tuple,
                    inputs: dict | None = None) -> dict:
    """Figures of one window, or {"error": ...}: a failed window is data, not a crash. The
    window's raw data are checked first: a window without usable data is {"no_data": why}.
    `inputs` (the sensor's model of normal inputs) adds the window's input figures."""
    try:
        corvane = corvane_for(*platform)
        from corvane_kit.monitor import health

        checked = health.check_analyzer(request, platform)
        if "no_data" in checked:
            return checked
        try:
            result = corvane.clean_main({**request, "model": model_text})
        finally:
            # Each call builds a new network and Keras keeps global state (layer-name counters,
            # its graph) of every one; a worker runs thousands of windows, so it is dropped.
            _STATE["tf"].keras.backend.clear_session()
        checked = health.check_result(request, platform, result, inputs)
        return checked if "no_data" in checked else {**window_figures(result), **checked}
    except Exception as e:  # noqa: BLE001 (any failure of one window is recorded, the run goes on)
        text = " ".join(str(e).split())
        return {"error": f"{type(e).__name__}: {text}"[:300]}


def process_info() -> dict:
    """Pid and peak resident memory of this worker process, in bytes."""
    import resource

    return {"pid": os.getpid(), "peak_rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}


def warm_up(ulo_ip: str, clean_ip: str, connect: float, read: float) -> int:
    """Imports Corvane in this worker ahead of the first window; returns the pid."""
    corvane_for(ulo_ip, clean_ip, connect, read)
    return os.getpid()
