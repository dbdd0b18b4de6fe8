"""Services that misbehave mid-answer: a reset connection, a truncated, huge or mis-encoded body,
a slow answer. The historian path reports the library's exception, the cleaning path falls back
to the history, nothing partial comes back, and the next call works normally."""

import json
import time
import traceback

import numpy as np
import pytest
import requests

from acquisition_support import PIECE_1, TIME, model_document, request
from reliability_support import same_content

POINTS, TYPES = "X1,X2,Y", "0,0,1"
HISTORIAN_PATH = "/ulowebapi/ulotime/GetSamplingValueArrayFloat"


@pytest.fixture(scope="module")
def document():
    return model_document(2, 1, [0, 0], [40, 60], [0], [10])


def without_timings(result):
    return {k: v for k, v in result.items() if k not in ("time1", "time2")}


def history(corvane):
    return corvane.get_history_value(POINTS, TIME, 300000, TYPES)


@pytest.fixture(scope="module")
def baselines(platform, document):
    """Fault-free answers of both routes, taken once."""
    import Corvane

    import config

    saved = config._ULO_IP, config._CLEAN_IP
    config._ULO_IP, config._CLEAN_IP = platform.ulo_ip, platform.clean_ip
    try:
        platform.clear_faults()
        cleaned = Corvane.clean_main(request(POINTS, TYPES, document))
        platform.set_fault("cleaning", "down")
        fallback = Corvane.clean_main(request(POINTS, TYPES, document))
        platform.clear_faults()
        return {
            "history": history(Corvane),
            "cleaned": without_timings(cleaned),
            "fallback": without_timings(fallback),
        }
    finally:
        platform.clear_faults()
        config._ULO_IP, config._CLEAN_IP = saved


def assert_same_arrays(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want, strict=True):
        assert g.shape == w.shape and np.array_equal(g, w)


HISTORIAN_FAULTS = {
    "reset mid-body": ("reset", {}, requests.exceptions.ChunkedEncodingError),
    "reset before the body": ("reset", {"after": 0}, requests.exceptions.ChunkedEncodingError),
    "truncated body": ("truncated", {}, requests.exceptions.ChunkedEncodingError),
    "invalid UTF-8": ("invalid_utf8", {}, SyntaxError),
}


@pytest.mark.parametrize("mode, options, error", HISTORIAN_FAULTS.values(), ids=HISTORIAN_FAULTS)
def test_historian_fault_reports_the_library_exception(corvane, services, baselines, mode, options, error):
    services.set_fault("historian", mode, times=1, **options)
    with pytest.raises(error) as info:
        history(corvane)
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert names.count("Corvane.get_history_value") == 1
    # One faulty answer ends the call: no later request was sent.
    assert services.request_count("historian") == 1
    assert_same_arrays(history(corvane), baselines["history"])


def test_huge_historian_answer_is_read_whole(corvane, services, baselines):
    services.set_fault("historian", "huge", size=1 << 20)
    _, everything = corvane.get_history_value("X1", PIECE_1, 300000, "0")
    start, end = PIECE_1.split(",")
    body = requests.get(
        services.historian_url,
        params={"ItemName": "X1", "StartingTime": start, "TerminalTime": end, "SamplingPeriod": 300000},
    ).text
    rows = json.loads(body)
    assert everything.shape == (1, len(rows)) and len(rows) > 10_000
    assert everything.tolist() == [[row[1] for row in rows]]
    services.clear_faults()
    assert_same_arrays(history(corvane), baselines["history"])


def test_slow_historian_is_waited_for(corvane, services, baselines):
    services.set_fault("historian", "delay", seconds=0.3)
    started = time.perf_counter()
    got = history(corvane)
    assert time.perf_counter() - started >= 0.3 * 6  # every request waited
    assert_same_arrays(got, baselines["history"])


CLEANING_FAULTS = {
    "reset mid-body": ("reset", {}),
    "reset before the body": ("reset", {"after": 0}),
    "truncated body": ("truncated", {}),
    "invalid UTF-8": ("invalid_utf8", {}),
}


@pytest.mark.parametrize("mode, options", CLEANING_FAULTS.values(), ids=CLEANING_FAULTS)
def test_cleaning_fault_falls_back_to_the_history(corvane, services, baselines, document, mode, options):
    services.set_fault("cleaning", mode, times=1, **options)
    result = corvane.clean_main(request(POINTS, TYPES, document))
    assert result["CleanOrNot"] is False
    # The whole fallback answer, not a mix with what the broken body carried.
    assert same_content(without_timings(result), baselines["fallback"])
    assert services.request_counts() == {"cleaning": 1, "historian": 6}
    again = corvane.clean_main(request(POINTS, TYPES, document))
    assert same_content(without_timings(again), baselines["cleaned"])


def test_slow_cleaning_service_is_waited_for(corvane, services, baselines, document):
    services.set_fault("cleaning", "delay", seconds=0.3)
    started = time.perf_counter()
    result = corvane.clean_main(request(POINTS, TYPES, document))
    assert time.perf_counter() - started >= 0.3
    assert same_content(without_timings(result), baselines["cleaned"])


def test_huge_cleaning_answer_is_evaluated_whole(corvane, services, document):
    services.set_fault("cleaning", "huge", size=256 * 1024)
    result = corvane.clean_main(request(POINTS, TYPES, document))
    assert result["CleanOrNot"] is True
    samples = {len(row) for row in result["sampleData"]}
    (count,) = samples
    assert count > 10_000 and len(result["reconData"][0]) == count
    assert all(v == 0.5 for row in result["sampleData"] for v in row)


def test_both_services_failing_reports_the_historians_exception(corvane, services, document):
    services.set_fault("cleaning", "truncated")
    services.set_fault("historian", "reset")
    with pytest.raises(requests.exceptions.ChunkedEncodingError) as info:
        corvane.clean_main(request(POINTS, TYPES, document))
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert names.count("Corvane.clean_main") == 1
    services.clear_faults()
    assert corvane.clean_main(request(POINTS, TYPES, document))["CleanOrNot"] is True
