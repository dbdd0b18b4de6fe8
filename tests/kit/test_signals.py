"""SIGINT and SIGTERM: what one `handled` block does with them, the stop flag and the deferral built
on it, and how the command-line program ends once its command is over."""

import contextlib
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from corvane_kit import signals

SIGNALS = pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])


@pytest.fixture
def own_handlers():
    """The test's own handlers for both signals, put back afterwards whatever the test did."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers are set on the main thread only")
    seen = []

    def mine(signum, frame):
        seen.append(("before", signum))

    saved = {sig: signal.signal(sig, mine) for sig in signals.SIGNALS}
    yield seen, mine
    for sig, handler in saved.items():
        signal.signal(sig, handler)


@SIGNALS
def test_a_block_takes_the_signal_and_gives_the_handler_back(own_handlers, sig):
    seen, mine = own_handlers
    with signals.handled(lambda signum: seen.append(("block", signum))):
        signal.raise_signal(sig)
    signal.raise_signal(sig)
    assert seen == [("block", sig), ("before", sig)]
    assert signal.getsignal(sig) is mine


@SIGNALS
def test_then_is_what_the_signal_does_after_the_block(own_handlers, sig):
    seen, _ = own_handlers
    with signals.handled(
        lambda signum: seen.append(("block", signum)), then=lambda s: seen.append(("then", s))
    ):
        pass
    signal.raise_signal(sig)
    assert seen == [("then", sig)]


def test_an_ignored_signal_stays_ignored(own_handlers):
    seen, mine = own_handlers
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    with signals.handled(lambda signum: seen.append(("block", signum))):
        signal.raise_signal(signal.SIGINT)
        signal.raise_signal(signal.SIGTERM)
    assert seen == [("block", signal.SIGTERM)]
    assert signal.getsignal(signal.SIGINT) is signal.SIG_IGN and signal.getsignal(signal.SIGTERM) is mine


def test_off_the_main_thread_the_block_changes_nothing(own_handlers):
    _, mine = own_handlers
    inside = []

    def work():
        with signals.handled(lambda signum: None):
            inside.append({sig: signal.getsignal(sig) for sig in signals.SIGNALS})

    worker = threading.Thread(target=work)
    worker.start()
    worker.join()
    assert inside == [dict.fromkeys(signals.SIGNALS, mine)]


@SIGNALS
def test_the_stop_flag_notes_the_first_signal(own_handlers, sig):
    seen, _ = own_handlers
    with signals.StopFlag() as stop:
        assert stop() == 0 and stop.wait(0) == 0
        signal.raise_signal(sig)
        other = signal.SIGTERM if sig == signal.SIGINT else signal.SIGINT
        signal.raise_signal(other)
        # A signal that came returns the wait at once; a day's wait would end the test by timeout.
        assert stop.wait(86_400) == sig and stop() == sig
    assert seen == []


@pytest.mark.parametrize("raising", [False, True], ids=["block ends", "block raises"])
def test_a_deferred_signal_acts_after_the_block(own_handlers, raising):
    seen, _ = own_handlers
    with pytest.raises(RuntimeError) if raising else contextlib.nullcontext(), signals.deferred():
        signal.raise_signal(signal.SIGTERM)
        signal.raise_signal(signal.SIGINT)
        assert seen == []
        if raising:
            raise RuntimeError("the block failed")
    # The first signal only, as it would have acted, and after the block.
    assert seen == [("before", signal.SIGTERM)]


# The program: a command that leaves a thread of its own (which ends when it reads a line) and an
# atexit function behind; the interpreter's clean-up waits for the thread, then runs the atexit
# function. Each line of the child's output is one step.
PROGRAM = textwrap.dedent(
    """
    import atexit, signal, sys, threading, time
    from corvane_kit import cli

    DESCRIPTION = ""


    def add_arguments(parser):
        pass


    def leftover():
        # The kernel hands a signal to any thread that does not block it; the interpreter's
        # handlers run on the main thread, which waits for this one at the end.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        while cli._ending["code"] is None:  # the command is over and main has returned
            time.sleep(0.01)
        print("thread waits", flush=True)
        sys.stdin.readline()
        print("thread done", flush=True)


    def run(args):
        threading.Thread(target=leftover).start()
        atexit.register(print, "atexit ran", flush=True)
        return 5


    cli.COMMANDS["check"] = cli.COMMANDS["check"]._replace(module="__main__")
    sys.argv = ["corvane-kit", "check"]
    sys.exit(cli.main())
    """
)


def run_program(signals_sent=(), release=True):
    proc = subprocess.Popen(
        [sys.executable, "-c", PROGRAM],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        first = proc.stdout.readline()
        for sig in signals_sent:
            proc.send_signal(sig)
        if not release:  # stdin stays open: the thread waits for good
            proc.wait(timeout=60)
        rest, err = proc.communicate("go\n" if release else None, timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, (first + rest).splitlines(), err


ENDED = ["thread waits", "thread done", "atexit ran"]


@pytest.mark.parametrize(
    "sent, code",
    [((), 5), ((signal.SIGINT,), 130), ((signal.SIGTERM,), 143)],
    ids=["no signal", "SIGINT", "SIGTERM"],
)
def test_the_program_ends_after_the_interpreters_own_clean_up(sent, code):
    # A signal once the command is over changes the exit code only: the clean-up runs to its end.
    got, out, err = run_program(sent)
    assert (got, out) == (code, ENDED), err
    assert "Traceback" not in err


def test_a_second_signal_ends_a_clean_up_that_hangs():
    # Two signals of two kinds (two of one kind may arrive as one); the exit code is the first
    # handled's, and pending signals are handled in the order of their numbers.
    code, out, err = run_program([signal.SIGTERM, signal.SIGINT], release=False)
    assert code in (130, 143) and out == ["thread waits"], err
    assert "Traceback" not in err
