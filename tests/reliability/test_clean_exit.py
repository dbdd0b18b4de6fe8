"""A host that exits while one of its daemon threads is inside a call: the interpreter ends such a
thread by unwinding its stack, and the process must still exit normally, every time."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from sanitizer_run import UNDER_ASAN
from waiting import wait_until

DEPLOY = pathlib.Path(__file__).resolve().parents[1] / "deploy"
RUNS = range(3)  # one abort in a few runs is still a failure: repeat each case
# Under the AddressSanitizer runtime, TensorFlow itself aborts ("terminate called") in about half
# of the runs when a thread is ended inside predict, with the same calls written in Python and no
# module code on the thread's stack (UNDER_ASAN skips that case).

# A historian on port 9000 of a free loopback address, in its own process: it answers every
# request with headers and then one byte of the body every 50 ms, never finishing. It writes the
# deployment's config.py once it listens and a marker file once it is a few bytes into the body
# of an answer; it stops by itself after a bounded time.
TRICKLING_HISTORIAN = textwrap.dedent("""
    import itertools, pathlib, random, socket, sys, threading, time
    folder = pathlib.Path(sys.argv[1])
    for _ in range(64):
        addr = f"127.{random.randrange(256)}.{random.randrange(256)}.{random.randrange(2, 255)}"
        listener = socket.socket()
        try:
            listener.bind((addr, 9000))
            break
        except OSError:
            listener.close()
    else:
        sys.exit("no free loopback address for port 9000")
    listener.listen()
    listener.settimeout(1.0)
    (folder / "config.py").write_text(f"_ULO_IP = {addr!r}\\n_CLEAN_IP = {addr + ':9'!r}\\n")
    deadline = time.monotonic() + 90

    def trickle(conn):
        with conn:
            conn.settimeout(1.0)
            try:
                conn.recv(65536)
                conn.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 100000000\\r\\n\\r\\n[")
                for sent in itertools.count():
                    if time.monotonic() > deadline:
                        break
                    if sent == 3:
                        (folder / "requested").touch()
                    time.sleep(0.05)
                    conn.sendall(b" ")
            except OSError:
                pass  # the client went away

    while time.monotonic() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=trickle, args=(conn,), daemon=True).start()
""")

# Common start of the hosts (the deployment's config and Lutrine on the path): the module, and a
# wait until the thread is inside its call (its marker file or event says so); the host returns
# right after.
HOST_START = textwrap.dedent("""
    import pathlib, sys, threading, time
    folder = pathlib.Path(sys.argv[1])
    import Corvane
    import tensorflow as tf
    tf.keras.utils.disable_interactive_logging()
    entered = threading.Event()

    def quietly(function, *args):
        # Keras's progress-bar switch is per thread.
        tf.keras.utils.disable_interactive_logging()
        function(*args)

    def wait_inside(thread, marker=None):
        limit = time.monotonic() + 60
        while time.monotonic() < limit and not entered.is_set():
            if marker is not None and marker.exists():
                entered.set()
            time.sleep(0.01)
        print("inside:", entered.is_set(), "alive:", thread.is_alive(), flush=True)
""")

HISTORY_HOST = HOST_START + textwrap.dedent("""
    thread = threading.Thread(
        target=quietly,
        args=(Corvane.get_history_value, "X1,X2,Y", "2026-01-05 00:00:00,2026-01-05 01:00:00",
              300000, "0,0,1"),
        daemon=True)
    thread.start()
    wait_inside(thread, folder / "requested")
""")

# The cleaning service refuses the connection, so the call is in its history fallback, inside the
# handled failure of the cleaning path, while it reads the trickling historian.
FALLBACK_HOST = HOST_START + textwrap.dedent("""
    info = {"point": "X1,X2,Y", "type": "0,0,1", "time": "2026-01-05 00:00:00,2026-01-05 01:00:00",
            "interval": 300000, "dead": "0,0,0", "limit": "0,0,0", "uplow": "0,1;0,1;0,1",
            "condition": "1", "model": '{"weight": [], "filename": {}, "mms1": {}, "mms2": {}}'}
    thread = threading.Thread(target=quietly, args=(Corvane.clean_main, info), daemon=True)
    thread.start()
    wait_inside(thread, folder / "requested")
""")

MAIN_HOST = HOST_START + textwrap.dedent("""
    import json
    import numpy as np
    model = tf.keras.Sequential([tf.keras.layers.Input(shape=(3,)),
                                 tf.keras.layers.Dense(6, activation="tanh"),
                                 tf.keras.layers.Dense(2)])
    rows = 200_000
    rng = np.random.default_rng(1)
    x, y = rng.normal(size=(rows, 3)), rng.normal(size=(rows, 2))
    identity = lambda n: {"data_max_": [1.0] * n, "data_min_": [0.0] * n,
                          "data_range_": [1.0] * n, "min_": [0.0] * n, "scale_": [1.0] * n}
    build = Corvane.model_from_json

    # The host returns while the thread is in predict's batch loop. (TensorFlow's own binding
    # that adds an operation to a graph cannot be unwound at all: a thread ended there aborts the
    # process whether the caller is this module or Python code.)
    def signalling_build(definition):
        model = build(definition)
        predict = model.predict

        # Signalled after the first batch, not on entry: by then the predict function is traced
        # (graph building is done), however slow the machine.
        class FirstBatch(tf.keras.callbacks.Callback):
            def on_predict_batch_end(self, batch, logs=None):
                entered.set()

        def signalling_predict(*args, **kwargs):
            return predict(*args, callbacks=[FirstBatch()], **kwargs)

        model.predict = signalling_predict
        return model

    Corvane.model_from_json = signalling_build
    weights = [w.tolist() for w in model.get_weights()]
    thread = threading.Thread(
        target=quietly,
        args=(Corvane.main, identity(3), identity(2), x, y, json.loads(model.to_json()), weights),
        daemon=True)
    thread.start()
    wait_inside(thread)
""")


def run_host(script, folder):
    completed = subprocess.run(
        [sys.executable, "-c", script, str(folder)],
        capture_output=True,
        text=True,
        timeout=240,
        env={
            **os.environ,
            "PYTHONPATH": os.pathsep.join([str(folder), str(DEPLOY)]),
            "TF_CPP_MIN_LOG_LEVEL": "2",
            "PYTHONFAULTHANDLER": "1",
        },
    )
    return completed


def assert_clean_exit(completed):
    assert "inside: True alive: True" in completed.stdout, (completed.stdout, completed.stderr)
    # The fatal-error report ends with a long list of extension modules; the stacks come before.
    assert completed.returncode == 0, completed.stderr.split("\nExtension modules:")[0][-4000:]
    assert "exception not rethrown" not in completed.stderr


@pytest.mark.skipif(UNDER_ASAN, reason="TensorFlow aborts under the ASan runtime on its own")
@pytest.mark.parametrize("run", RUNS)
def test_exit_with_a_thread_inside_main(tmp_path, run):
    (tmp_path / "config.py").write_text("_ULO_IP = '127.0.0.1'\n_CLEAN_IP = '127.0.0.1:9'\n")
    assert_clean_exit(run_host(MAIN_HOST, tmp_path))


@pytest.fixture
def trickling_historian(tmp_path):
    server = subprocess.Popen([sys.executable, "-c", TRICKLING_HISTORIAN, str(tmp_path)])
    try:
        wait_until(
            lambda: (tmp_path / "config.py").exists() or server.poll() is not None,
            60,
            "the historian's start",
        )
        assert (tmp_path / "config.py").exists(), "the historian did not start"
        yield tmp_path
    finally:
        server.kill()
        server.wait()


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("host", [HISTORY_HOST, FALLBACK_HOST], ids=["history", "clean_main"])
def test_exit_with_a_thread_reading_a_trickling_historian(trickling_historian, host, run):
    assert_clean_exit(run_host(host, trickling_historian))
