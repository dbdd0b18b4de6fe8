"""Several host threads calling the evaluating functions at once get exactly what sequential
calls get, and nothing fails."""

import pytest

from concurrent_calls import FUNCTIONS, Inputs, run_threads
from reliability_support import same_content

THREADS, ROUNDS = 4, 2


def without_timings(result):
    return {k: v for k, v in result.items() if k not in ("time1", "time2")}


@pytest.fixture(scope="module")
def inputs():
    return Inputs()


def test_threads_get_the_sequential_results(corvane, services, inputs):
    sequential = {f: without_timings(inputs.call(corvane, f)) for f in FUNCTIONS}
    assert sequential["clean_main"]["CleanOrNot"] is True
    services.clear_requests()
    results, _ = run_threads(corvane, inputs, THREADS, ROUNDS)
    assert len(results) == THREADS * ROUNDS * len(FUNCTIONS)
    failed = {k: v for k, v in results.items() if isinstance(v, Exception)}
    assert not failed
    for (thread, round_, function), result in results.items():
        assert same_content(without_timings(result), sequential[function]), (thread, round_, function)
    # Each clean_main call went the cleaning way with its own single request.
    assert services.request_counts() == {"cleaning": THREADS * ROUNDS, "historian": 0}
