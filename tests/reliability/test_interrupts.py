"""Ctrl-C ends long native stretches: a child process inside a long call gets SIGINT and must end
that call with KeyboardInterrupt promptly, within a little processor time (a loaded machine
stretches the wall time, not that); bench/bench_acquisition.py prints the wall-clock figures."""

import pytest

from long_calls import INTERRUPT_CASES, interrupt_latency

# Processor seconds: far above what the native loops take between checks (milliseconds), below
# what the rest of such a call holds the interpreter for without them.
CPU_BOUND = 0.5


@pytest.mark.parametrize("case", INTERRUPT_CASES)
def test_sigint_ends_a_long_call_with_keyboard_interrupt(case):
    word, _, cpu = interrupt_latency(case, after=0.2, limit=60)
    assert word == "interrupted", f"the call {word} within 60 s of SIGINT"
    assert cpu < CPU_BOUND
