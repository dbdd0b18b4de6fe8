"""Long calls of the module in a child process, for the interrupt checks and the memory figures:
Corvane with a `requests` stand-in that answers one prepared body.

    python long_calls.py interrupt CASE   # prints "ready", runs the call, then "interrupted"
                                          # or "finished" and the time it ended
    python long_calls.py memory CASE      # prints the body's size and the peak resident growth
"""

import itertools
import os
import pathlib
import signal
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent

INTERRUPT_CASES = [
    "history body of 200 MB",
    "history body of 200 MB to clean",
    "isnumber over an endless iterable",
    "isnumber over endless text subclass items",
]
MEMORY_CASES = ["crlf", "flags"]


def interrupt_latency(case, after, limit):
    """(word, seconds, cpu seconds): how the child's call ended ("interrupted", "finished" or "not
    ended"), the wall seconds from SIGINT, sent `after` seconds into the call, to that end, and
    the processor seconds the child spent in between (what a busy machine does not stretch)."""
    import psutil

    child = subprocess.Popen(
        [sys.executable, __file__, "interrupt", case],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        env=_env(),
    )
    try:
        if child.stdout.readline().strip() != "ready":
            raise RuntimeError(f"the child of {case!r} did not start")
        time.sleep(after)  # into the call: how far does not matter, only that it is inside
        used = psutil.Process(child.pid).cpu_times()
        sent = time.time()
        child.send_signal(signal.SIGINT)
        try:
            out, _ = child.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            return "not ended", limit, float("inf")
        word, stamp, cpu = out.split()
        return word, float(stamp) - sent, float(cpu) - (used.user + used.system)
    finally:
        child.kill()
        child.wait()


def peak_memory(case):
    """(body bytes, peak resident growth in bytes) of get_history_value over one body."""
    out = subprocess.run(
        [sys.executable, __file__, "memory", case], capture_output=True, text=True, env=_env(), check=True
    )
    size, grown = map(int, out.stdout.split()[-2:])
    return size, grown


def _env():
    return dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")


class Response:
    def __init__(self, text):
        self.text = text


class OneAnswer:
    """`requests` stand-in that answers every get() with the same body."""

    def __init__(self, body):
        self.body = body

    def get(self, *args, **kwargs):
        return Response(self.body)


def _body(rows):
    return "[" + ", ".join(rows) + "]"


def _history_call(corvane, body):
    corvane.requests = OneAnswer(body)
    return lambda: corvane.get_history_value("P", "s,e", 300000, "0")


def _interrupt_call(corvane, case):
    if case.startswith("history"):
        # Int samples make every sample a host object: the longest native stretch per byte.
        row = '[1767571200000, "12.345678"]' if case.endswith("to clean") else "[1767571200000, 12345]"
        return _history_call(corvane, _body([row] * (200_000_000 // (len(row) + 2))))
    item = "12345" if case == "isnumber over an endless iterable" else type("Text", (str,), {})("-7")
    return lambda: corvane.isnumber(itertools.repeat(item))


def _memory_body(case):
    rows = 5_000_000 // 32
    if case == "crlf":
        return (
            "["
            + ",\r\n".join(f"[{1767571200000 + 300000 * i}, {i % 977 * 0.125}]" for i in range(rows))
            + "]\r\n"
        )
    return _body(f"[{1767571200000 + 300000 * i}, {i % 977 * 0.125}, 'G']" for i in range(rows))


def _status(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field))


def _child(mode, case):
    sys.path.insert(0, str(HERE.parent / "deploy"))
    import Corvane

    if mode == "interrupt":
        # Started from a background job, the child inherits SIGINT ignored and the check would
        # measure nothing: Ctrl-C is to raise KeyboardInterrupt here, whoever started the run.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        call = _interrupt_call(Corvane, case)
        print("ready", flush=True)
        try:
            call()
            print("finished", time.time(), time.process_time(), flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.time(), time.process_time(), flush=True)
        return
    body = _memory_body(case)
    call = _history_call(Corvane, body)
    # Writing 5 to clear_refs resets the peak resident size to the current one (Linux).
    with open("/proc/self/clear_refs", "w") as reset:
        reset.write("5")
    before = _status("VmRSS:")
    call()
    print(len(body), _status("VmHWM:") - before)


if __name__ == "__main__":
    _child(*sys.argv[1:3])
