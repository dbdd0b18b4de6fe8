"""clean_main: the cleaning path first; any ordinary failure on it, the evaluation run included,
turns the call to the raw history, whose own failures reach the caller."""

import json
import traceback

import numpy as np
import pytest
import requests

from acquisition_support import PLANT, TIME, RecordingMain, RecordingRequests, request

MAIN_KEYS = list(RecordingMain.KEYS)
POINTS = "X1,X2,Y"


def plant_rows(points):
    """Samples of both time pieces of TIME, per point."""
    return [PLANT[n][0:4] + PLANT[n][12:16] for n in points.split(",")]


class RecordingInfo(dict):
    """An evaluation request that records which entries are read, in order."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.read = []

    def __getitem__(self, key):
        self.read.append(key)
        return super().__getitem__(key)


# -- the route taken ----------------------------------------------------------------------------


def test_cleaning_route(corvane, services, recording_main, any_model):
    info = request(POINTS, "0,0,1", any_model, interval=None)
    result = corvane.clean_main(info)
    assert result is recording_main.results[0]
    assert list(result) == [*MAIN_KEYS, "sampleData", "CleanOrNot"]
    assert result["CleanOrNot"] is True
    assert result["sampleData"] == plant_rows(POINTS)
    assert services.request_counts() == {"historian": 0, "cleaning": 1}
    (call,) = recording_main.calls
    model = json.loads(any_model)
    assert call[0] == model["mms1"] and call[1] == model["mms2"]
    assert call[4] == model["filename"] and call[5] == model["weight"]


def test_entries_are_read_in_order_on_both_routes(corvane, services, recording_main, any_model):
    services.set_fault("cleaning", "down")
    info = RecordingInfo(request(POINTS, "0,0,1", any_model))
    corvane.clean_main(info)
    assert info.read == [
        "type",
        "condition",
        "time",
        "point",
        "dead",
        "limit",
        "uplow",
        "model",
        "point",
        "time",
        "type",
        "interval",
        "model",
    ]


FALLBACK_CAUSES = {
    "service down": ({}, ("down",), 0),
    "error page": ({}, ("error500",), 1),
    "not JSON": ({}, ("not_json",), 1),
    "rows as a bare array": ({}, ("wrong_shape",), 1),
    "object without ClearData": ({}, ("wrong_shape", {"variant": "object"}), 1),
    "JSON-string answer": ({}, ("json_string",), 1),
    "ragged rows": ({}, ("ragged",), 1),
    "no condition": ({"condition": None}, None, 0),
    "no dead-zone flags": ({"dead": None}, None, 0),
    "no limit flags": ({"limit": None}, None, 0),
    "no bound pairs": ({"uplow": None}, None, 0),
    "condition not text": ({"condition": 5}, None, 0),
    "too few dead-zone flags": ({"dead": "0,0"}, None, 0),
    "too few limit flags": ({"limit": "0"}, None, 0),
    "no pair for a limited point": ({"limit": "0,0,1", "uplow": "0,1;0,1"}, None, 0),
    "single bound passing the check": ({"limit": "1,0,0", "uplow": "5;;"}, None, 0),
}


@pytest.mark.parametrize(
    "overrides, fault, cleaning_requests", list(FALLBACK_CAUSES.values()), ids=list(FALLBACK_CAUSES)
)
def test_history_fallback(corvane, services, recording_main, any_model, overrides, fault, cleaning_requests):
    if fault:
        services.set_fault("cleaning", fault[0], **(fault[1] if len(fault) > 1 else {}))
    info = request(POINTS, "0,0,1", any_model, **overrides)
    result = corvane.clean_main(info)
    assert result["CleanOrNot"] is False
    assert list(result) == [*MAIN_KEYS, "sampleData", "CleanOrNot"]
    assert result["sampleData"] == plant_rows(POINTS)
    assert services.request_counts() == {"historian": 6, "cleaning": cleaning_requests}
    (call,) = recording_main.calls
    rows = np.array(plant_rows(POINTS))
    assert call[2].tolist() == rows[:2].T.tolist() and call[3].tolist() == rows[2:].T.tolist()


def test_missing_cleaning_address_takes_the_fallback(
    corvane, services, recording_main, any_model, monkeypatch, deployment
):
    monkeypatch.delattr(deployment, "_CLEAN_IP")
    assert corvane.clean_main(request(POINTS, "0,0,1", any_model))["CleanOrNot"] is False
    assert services.request_counts() == {"historian": 6, "cleaning": 0}


def test_failed_evaluation_of_cleaned_data_is_repeated_on_history(corvane, services, any_model):
    corvane.main = main = RecordingMain(fail_first=1)
    result = corvane.clean_main(request(POINTS, "0,0,1", any_model))
    assert result["CleanOrNot"] is False
    assert services.request_counts() == {"historian": 6, "cleaning": 1}
    first, second = main.calls
    # The fallback decodes the model afresh.
    assert second[5] == first[5] and second[5] is not first[5]


# -- failures that reach the caller -------------------------------------------------------------


@pytest.mark.parametrize(
    "overrides, error, historian_requests, cleaning_requests",
    [
        ({"model": "{not json"}, json.JSONDecodeError, 6, 0),
        ({"model": json.dumps({"weight": [], "filename": {}, "mms1": {}})}, KeyError, 6, 0),
        ({"point": "X1,Y", "type": "0,1,1"}, IndexError, 4, 1),
        ({"time": "2026-01-05 00:00:00"}, IndexError, 0, 0),
    ],
)
def test_failures_on_both_routes_reach_the_caller(
    corvane, services, recording_main, any_model, overrides, error, historian_requests, cleaning_requests
):
    request_info = {**request(POINTS, "0,0,1", any_model), **overrides}
    with pytest.raises(error) as info:
        corvane.clean_main(request_info)
    assert services.request_counts() == {"historian": historian_requests, "cleaning": cleaning_requests}
    # The cleaning path failed the same way, and stays attached as the context.
    assert type(info.value.__context__) is error
    assert recording_main.calls == []
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert names.count("Corvane.clean_main") == 1


def test_request_without_interval_fails_only_on_the_fallback(corvane, services, recording_main, any_model):
    services.set_fault("cleaning", "down")
    with pytest.raises(KeyError) as info:
        corvane.clean_main(request(POINTS, "0,0,1", any_model, interval=None))
    assert info.value.args == ("interval",)
    assert isinstance(info.value.__context__, requests.exceptions.ConnectionError)
    assert services.request_counts() == {"historian": 0, "cleaning": 0}
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "Corvane.clean_main"


@pytest.mark.parametrize(
    "info, message",
    [
        (5, "'int' object is not subscriptable"),
        (["type"], "list indices must be integers or slices, not str"),
    ],
)
def test_request_that_is_no_mapping_fails_with_the_fallbacks_error(corvane, info, message):
    with pytest.raises(TypeError) as raised:
        corvane.clean_main(info)
    assert str(raised.value) == message
    assert type(raised.value.__context__) is TypeError


@pytest.mark.parametrize(
    "fetched, error, message",
    [
        ((1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
        ([np.zeros(1)], ValueError, "not enough values to unpack (expected 2, got 1)"),
        (iter(()), ValueError, "not enough values to unpack (expected 2, got 0)"),
        (7, TypeError, "cannot unpack non-iterable int object"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
    ],
)
def test_history_result_must_be_two_values(
    corvane, services, recording_main, any_model, fetched, error, message
):
    services.set_fault("cleaning", "down")
    corvane.get_history_value = lambda *args: fetched
    with pytest.raises(error) as info:
        corvane.clean_main(request(POINTS, "0,0,1", any_model))
    assert str(info.value) == message


def test_history_is_fetched_through_the_namespace(corvane, services, recording_main, any_model):
    services.set_fault("cleaning", "down")
    calls = []
    rows = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])

    def fetch(*args, **kwargs):
        calls.append((args, kwargs))
        return iter(["inputs as fetched", rows])

    corvane.get_history_value = fetch
    result = corvane.clean_main(request(POINTS, "0,0,1", any_model, interval="5 minutes"))
    assert calls == [((POINTS, TIME, "5 minutes", "0,0,1"), {})]
    assert recording_main.calls[0][2] == "inputs as fetched"
    assert recording_main.calls[0][3].tolist() == [[5.0], [6.0]]
    assert result["sampleData"] == rows.tolist()


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_on_the_cleaning_path_end_the_call(corvane, recording_main, any_model, interrupt):
    def get(url, **kwargs):
        raise interrupt()

    corvane.requests = RecordingRequests(lambda *a, **k: "[]")
    corvane.requests.get = get
    fetched = []
    corvane.get_history_value = lambda *args: fetched.append(args)
    with pytest.raises(interrupt):
        corvane.clean_main(request(POINTS, "0,0,1", any_model))
    assert fetched == [] and recording_main.calls == []


# -- type codes by position, on both routes -----------------------------------------------------


@pytest.mark.parametrize("route", ["cleaning", "history"])
@pytest.mark.parametrize(
    "points, types, inputs, outputs",
    [
        ("X1,X2,Y", "0,0,1", ["X1", "X2"], ["Y"]),
        ("Y,X1", "1,0", ["X1"], ["Y"]),
        ("X1,X2,Y,Z", "0,0,1,2", ["X1", "X2"], ["Y"]),
        ("X1,Y,Z", "0,1", ["X1"], ["Y"]),
        ("Z,X1,Y,X1", "1, 0,0,0 ", ["Y"], ["Z"]),
        ("X2,Y", "1,1", [], ["X2", "Y"]),
    ],
)
def test_rows_are_selected_by_code_position(
    corvane, services, recording_main, any_model, route, points, types, inputs, outputs
):
    if route == "history":
        services.set_fault("cleaning", "down")
    result = corvane.clean_main(request(points, types, any_model))
    assert result["CleanOrNot"] is (route == "cleaning")
    assert result["sampleData"] == plant_rows(points)
    (call,) = recording_main.calls
    expected_x = np.array([PLANT[n][0:4] + PLANT[n][12:16] for n in inputs]).T
    assert call[2].shape == expected_x.shape and call[2].tolist() == expected_x.tolist()
    assert call[3].tolist() == np.array(plant_rows(",".join(outputs))).T.tolist()


# -- with the real evaluation run ---------------------------------------------------------------


def test_end_to_end_on_cleaned_data(corvane, services, two_in_one_out):
    result = corvane.clean_main(request(POINTS, "0,0,1", two_in_one_out, interval=None))
    assert list(result) == [*MAIN_KEYS, "sampleData", "CleanOrNot"]
    assert result["CleanOrNot"] is True
    rows = plant_rows(POINTS)
    assert result["x"] == np.array(rows[:2]).T.tolist()
    assert np.shape(result["reconData"]) == (1, 8) and np.isfinite(result["SPE"])
    np.testing.assert_allclose(
        np.array(result["reconData"]) - np.array(result["errorData"]), [rows[2]], rtol=1e-6
    )


@pytest.mark.parametrize("fault", ["down", "nulls"])
def test_end_to_end_on_history(corvane, services, two_in_one_out, fault):
    runs = []
    evaluation = corvane.main

    def counted(*args):
        runs.append(args[2])
        return evaluation(*args)

    corvane.main = counted
    services.set_fault("cleaning", fault)
    result = corvane.clean_main(request(POINTS, "0,0,1", two_in_one_out))
    assert result["CleanOrNot"] is False
    assert result["sampleData"] == plant_rows(POINTS)
    assert result["x"] == np.array(plant_rows(POINTS)[:2]).T.tolist()
    # With None among the cleaned samples the first evaluation fails and is run again.
    assert len(runs) == (2 if fault == "nulls" else 1)
