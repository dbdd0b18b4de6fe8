"""What a Dask worker process runs: one window's evaluation request through Corvane.clean_main,
boiled down to the window's figures, under a time limit that holds even when the interpreter is
stuck."""

from __future__ import annotations

import faulthandler
import gc
import logging
import os
import sys
import threading

# One evaluation at a time per process: TensorFlow's own thread pools would only fight the other
# workers for the cores.
THREAD_ENV = {
    "TF_NUM_INTRAOP_THREADS": "1",
    "TF_NUM_INTEROP_THREADS": "1",
    "OMP_NUM_THREADS": "1",
    "TF_CPP_MIN_LOG_LEVEL": "3",
}
# Set for the workers of a local cluster: their stderr (TensorFlow's native lines, Dask's
# connection tracebacks, a watchdog's stack dump) goes to this file instead of the terminal.
LOG_ENV = "CORVANE_MONITOR_LOG"
# Exit status of a worker that the watchdog ended (a window past its time limit).
OVERRUN_EXIT = 75

_STATE: dict = {}
# A historian address "record:NAME" stands for a platform serving the shipped plant NAME, which
# each worker starts for itself from its installed package (on any host), once, and keeps.
RECORD_PREFIX = "record:"


def harden_process(worker=None) -> None:
    """Keeps every garbage collection on the task thread. A collection started elsewhere (Dask's
    profiler thread samples stacks every 10 ms and allocates while doing it) can free a TensorFlow
    graph whose destructor waits for a lock the task thread holds, while the collecting thread
    holds the interpreter lock the task thread needs: the worker then hangs for good. So the
    profiler is stopped, automatic collection is off, and each window ends with a collection of
    its own on the task thread (`evaluate_window`)."""
    if worker is None:
        try:
            from distributed import get_worker

            worker = get_worker()
        except (ImportError, ValueError):
            worker = None
    if worker is not None:
        for name in ("profile", "profile-cycle"):
            callback = worker.periodic_callbacks.get(name)
            if callback is not None:
                # On the worker's event loop, where the callback runs (this may be a task thread).
                worker.loop.add_callback(callback.stop)
    gc.disable()


def dask_setup(worker) -> None:
    """Preload hook of the local cluster's workers, run as each worker process starts (also a
    worker that replaces a lost one)."""
    path = os.environ.get(LOG_ENV)
    if path:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        sys.stdout.flush()
        sys.stderr.flush()
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.close(fd)
    harden_process(worker)


class Watchdog:
    """Ends this process if a window runs past its limit. It runs in a thread of faulthandler's, a
    native one that needs no interpreter lock, so it fires even when the interpreter is stuck; it
    writes every thread's stack to stderr (the log) and exits, and the nanny starts a fresh worker.
    Windows of several task threads share the one timer, set to the nearest deadline."""

    def __init__(self):
        self._lock = threading.Lock()
        self._deadlines: dict[int, float] = {}
        self._next = 0

    def arm(self, seconds: float) -> int:
        import time

        with self._lock:
            self._next += 1
            self._deadlines[self._next] = time.monotonic() + seconds
            self._reset()
            return self._next

    def disarm(self, token: int) -> None:
        with self._lock:
            self._deadlines.pop(token, None)
            self._reset()

    def _reset(self) -> None:
        import time

        faulthandler.cancel_dump_traceback_later()
        if self._deadlines:
            left = max(0.001, min(self._deadlines.values()) - time.monotonic())
            sys.stderr.flush()
            faulthandler.dump_traceback_later(left, exit=True, file=sys.stderr)


WATCHDOG = Watchdog()


def process_corvane(ulo_ip: str, clean_ip: str, connect: float, read: float):
    """The process's Corvane, imported once with a deployment this tool writes; every call points
    `config` at the given addresses and keeps the request limits at the given values."""
    if "Corvane" not in _STATE:
        for key, value in THREAD_ENV.items():
            os.environ.setdefault(key, value)
        harden_process()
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
        _STATE["stand_in"] = deployment.install_request_limits(
            _STATE["Corvane"],
            **{
                **deployment.TOOL_REQUEST_LIMITS,
                "connect": connect,
                "read": read,
                "deadline": connect + read,
            },
        )
        _STATE["limits"] = (connect, read)
    config = _STATE["config"]
    config._ULO_IP, config._CLEAN_IP = ulo_ip, clean_ip
    return _STATE["Corvane"]


def evaluate_window(
    model_text: str, request: dict, platform: tuple, limit: float | None = None, inputs: dict | None = None
) -> dict:
    """Figures of one window, or {"error": ...}: a failed window is data, not a crash. The
    window's raw data are checked first: a window without usable data is {"no_data": why}.
    `inputs` (the sensor's model of normal inputs) adds the window's input figures. With a
    `limit` (seconds) the process ends if the window is not done by then (see Watchdog)."""
    token = None
    try:
        corvane = process_corvane(*platform)
        # The limit covers the evaluation, not the process's one-time import of TensorFlow.
        token = WATCHDOG.arm(limit) if limit else None
        from corvane_kit.monitor import health
        from corvane_kit.monitor.window_data import window_figures

        checked = health.check_analyzer(request, platform)
        if "no_data" in checked:
            return checked
        try:
            result = corvane.clean_main({**request, "model": model_text})
        finally:
            # Each call builds a new network and Keras keeps global state (layer-name counters,
            # its graph) of every one; a worker runs thousands of windows, so it is dropped, and
            # the window's garbage is collected here, on the thread that made it.
            _STATE["tf"].keras.backend.clear_session()
            gc.collect()
            if not _STATE.get("frozen"):
                # What is alive after the first window (TensorFlow's modules, Keras' and the
                # module's set-up) stays for good: kept out of later collections, which then look
                # at one window's objects only.
                gc.freeze()
                _STATE["frozen"] = True
        checked = health.check_result(request, platform, result, inputs)
        return checked if "no_data" in checked else {**window_figures(result), **checked}
    except Exception as e:  # noqa: BLE001 (any failure of one window is recorded, the run goes on)
        text = " ".join(str(e).split())
        return {"error": f"{type(e).__name__}: {text}"[:300]}
    finally:
        if token is not None:
            WATCHDOG.disarm(token)


def process_info() -> dict:
    """Pid and peak resident memory of this worker process, in bytes."""
    import resource

    return {"pid": os.getpid(), "peak_rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}


def resolve_platform(platform: tuple) -> tuple:
    """The addresses to use: a "record:NAME" platform started in this process where named."""
    if not str(platform[0]).startswith(RECORD_PREFIX):
        return platform
    name = platform[0][len(RECORD_PREFIX) :]
    served = _STATE.setdefault("records", {})
    if name not in served:
        from corvane_kit.monitor.plants import load_plant
        from corvane_kit.platform import SimulatedPlatform

        platform_ = SimulatedPlatform(load_plant(name)).start()
        served[name] = (platform_, platform_.config_values())
    cfg = served[name][1]
    return (cfg["_ULO_IP"], cfg["_CLEAN_IP"], *platform[2:])


def sensor_payload(payload: dict) -> dict:
    """A sensor's document and input model as a task of its own: every batch task of the sensor
    depends on it, so each worker receives it once (a replacement too, from a peer, or by running
    this again where none holds it)."""
    return payload


def evaluate_batch(
    payload: dict, settings: dict, spans: list, platform: tuple, limit: float | None = None
) -> list[dict]:
    """Figures of a run of windows of one sensor (see evaluate_window for one): on the native
    route from data fetched for the whole run, else one clean_main call per window. Each stage
    (the run's data, each window) is under the `limit`."""
    try:
        platform = resolve_platform(platform)
    except Exception as e:  # noqa: BLE001 (every window of the run fails alike)
        return [{"error": f"{type(e).__name__}: {' '.join(str(e).split())}"[:300]}] * len(spans)
    if payload["native"]:
        from corvane_kit.monitor.batch import evaluate_spans

        harden_process()
        try:
            return evaluate_spans(
                payload["model_text"],
                payload["fp"],
                settings,
                spans,
                platform,
                payload["inputs"],
                (lambda: WATCHDOG.arm(limit)) if limit else None,
                WATCHDOG.disarm,
            )
        finally:
            # Automatic collection is off (harden_process): the run's garbage goes here, and
            # what lives on after the first run is kept out of later collections.
            gc.collect()
            if not _STATE.get("frozen_native"):
                gc.freeze()
                _STATE["frozen_native"] = True
    from corvane_kit.vocabulary import format_time

    return [
        evaluate_window(
            payload["model_text"],
            {**settings, "time": f"{format_time(a)},{format_time(b)}"},
            platform,
            limit,
            payload["inputs"],
        )
        for a, b in spans
    ]


def warm_up(ulo_ip: str, clean_ip: str, connect: float, read: float, tensorflow: bool = False) -> int:
    """Imports what the windows need in this worker ahead of the first one (Corvane, and so
    TensorFlow, only where a sensor takes that route); returns the pid."""
    if tensorflow:
        process_corvane(ulo_ip, clean_ip, connect, read)
    else:
        from corvane_kit.monitor import batch  # noqa: F401 (imported ahead, for its cost)
    return os.getpid()
