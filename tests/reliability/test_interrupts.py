"""Ctrl-C ends long native stretches: a child process inside a long call gets SIGINT and must end
that call with KeyboardInterrupt promptly (bench/bench_acquisition.py prints the figures)."""

import pytest

from long_calls import INTERRUPT_CASES, interrupt_latency

# Far above what the native loops take between checks (milliseconds), below what the rest of
# such a call holds the interpreter for without them.
BOUND = 0.5


@pytest.mark.parametrize("case", INTERRUPT_CASES)
def test_sigint_ends_a_long_call_with_keyboard_interrupt(case):
    word, latency = interrupt_latency(case, after=0.2, limit=30)
    assert word == "interrupted", f"the call {word} within 30 s of SIGINT"
    assert latency < BOUND
