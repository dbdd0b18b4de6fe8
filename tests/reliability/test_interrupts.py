"""Ctrl-C ends long native stretches: a child process inside a long call gets SIGINT and must end
that call with KeyboardInterrupt promptly (bench/bench_acquisition.py prints the figures)."""
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

DEPLOY = pathlib.Path(__file__).resolve().parents[1] / "deploy"

CHILD = textwrap.dedent("""
    import itertools, sys, time
    import Corvane

    class Response:
        def __init__(self, text):
            self.text = text

    class Requests:
        def __init__(self, body):
            self.body = body

        def get(self, *args, **kwargs):
            return Response(self.body)

    case = sys.argv[1]
    if case == "history body of 200 MB":
        row = "[1767571200000, 12345]"  # int samples: every one a host object
        Corvane.requests = Requests("[" + ", ".join([row] * (200_000_000 // (len(row) + 2))) + "]")
        call = lambda: Corvane.get_history_value("P", "s,e", 300000, "0")
    elif case == "history body of 200 MB to clean":
        row = '[1767571200000, "12.345678"]'
        Corvane.requests = Requests("[" + ", ".join([row] * (200_000_000 // (len(row) + 2))) + "]")
        call = lambda: Corvane.get_history_value("P", "s,e", 300000, "0")
    elif case == "isnumber over an endless iterable":
        call = lambda: Corvane.isnumber(itertools.repeat("12345"))
    else:
        call = lambda: Corvane.isnumber(itertools.repeat(type("Text", (str,), {})("-7")))
    print("ready", flush=True)
    try:
        call()
        print("finished", time.time(), flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.time(), flush=True)
""")

# Far above what the native loops take between checks (milliseconds), below what the rest of
# such a call holds the interpreter for without them.
BOUND = 0.5


@pytest.mark.parametrize("case", ["history body of 200 MB", "history body of 200 MB to clean",
                                  "isnumber over an endless iterable",
                                  "isnumber over endless text subclass items"])
def test_sigint_ends_a_long_call_with_keyboard_interrupt(case):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(DEPLOY), os.environ.get("PYTHONPATH", "")]),
               TF_CPP_MIN_LOG_LEVEL="3")
    child = subprocess.Popen([sys.executable, "-c", CHILD, case], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.2)
        sent = time.time()
        child.send_signal(signal.SIGINT)
        try:
            out, _ = child.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail("the call ignored SIGINT for 30 s")
        word, stamp = out.split()
        assert word == "interrupted"
        assert float(stamp) - sent < BOUND
    finally:
        child.kill()
        child.wait()
