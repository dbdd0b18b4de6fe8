"""get_history_value: one historian request per point and time piece, in point-major order, and
the input matrix selected by type code from the matrix of all points."""

import traceback

import numpy as np
import pytest
import requests
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from acquisition_support import PIECE_1, PIECE_2, PLANT, TIME, RecordingRequests

HISTORIAN_PATH = "/ulowebapi/ulotime/GetSamplingValueArrayFloat"
HEADERS = {"Content-Type": "application/json;charset=utf-8"}


def answer_by_request(samples):
    """Historian stand-in answering rows [t, v] from `samples[(ItemName, StartingTime)]`."""

    def answer(url, headers, params):
        values = samples[params["ItemName"], params["StartingTime"]]
        return "[" + ", ".join(f"[{i}, {v}]" for i, v in enumerate(values)) + "]"

    return answer


@pytest.fixture
def historian(corvane):
    """Two points, two pieces, distinct samples for every request."""
    fake = RecordingRequests(
        answer_by_request(
            {
                ("A", "s1"): [1, 2],
                ("A", "s2"): [3],
                ("B", "s1"): [4, 5],
                ("B", "s2"): [6.5],
            }
        )
    )
    corvane.requests = fake
    return fake


def test_requests_go_point_by_point_and_samples_concatenate(corvane, deployment, historian):
    deployment._ULO_IP = "127.0.0.7"
    x_data, valuetrs = corvane.get_history_value("A,B", "s1,e1;s2,e2,ignored", 60000, "0,1")
    url = "http://127.0.0.7:9000" + HISTORIAN_PATH
    assert [args for args, _ in historian.calls] == [(url,)] * 4
    assert all(
        kwargs["headers"] == HEADERS and list(kwargs) == ["headers", "params"]
        for _, kwargs in historian.calls
    )
    assert [list(p.items()) for p in historian.params] == [
        [("ItemName", n), ("StartingTime", s), ("TerminalTime", e), ("SamplingPeriod", 60000)]
        for n in "AB"
        for s, e in (("s1", "e1"), ("s2", "e2"))
    ]
    assert isinstance(valuetrs, np.ndarray) and valuetrs.tolist() == [[1, 2, 3], [4, 5, 6.5]]
    assert valuetrs.dtype == np.float64
    assert x_data.tolist() == [[1], [2], [3]]


@pytest.mark.parametrize(
    "setting, address",
    [
        ("127.0.0.9", "http://127.0.0.9:9000"),
        (2130706433, "http://2130706433:9000"),
        ("host-1.local", "http://host-1.local:9000"),
    ],
)
def test_address_is_the_formatted_setting_read_at_call_time(corvane, deployment, historian, setting, address):
    deployment._ULO_IP = setting
    corvane.get_history_value("A", "s1,e1", 1, "0")
    assert historian.calls[-1][0] == (address + HISTORIAN_PATH,)


@pytest.mark.parametrize("interval", [None, 300000, "300000", 1.5])
def test_interval_is_sent_unchanged(corvane, historian, interval):
    corvane.get_history_value("A", "s1,e1", interval, "0")
    assert historian.params[0]["SamplingPeriod"] is interval


FUZZ = dict(deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
names = st.text(alphabet=st.sampled_from(list("ab ,;é\u2028\U0001f600\t")), max_size=12)


@settings(max_examples=150, **FUZZ)
@given(points=names, pieces=st.lists(st.tuples(names, names), min_size=1, max_size=3))
def test_texts_split_as_the_host_splits_them(corvane, points, pieces):
    fake = RecordingRequests(lambda *a, **k: "[]")
    corvane.requests = fake
    pieces = [(s.replace(";", ""), e.replace(";", "")) for s, e in pieces]
    time1 = ";".join(s + "," + e for s, e in pieces)
    corvane.get_history_value(points, time1, 1, "1")
    expected = [(p, *piece.split(",")[:2]) for p in points.split(",") for piece in time1.split(";")]
    assert [(p["ItemName"], p["StartingTime"], p["TerminalTime"]) for p in fake.params] == expected


@pytest.mark.parametrize(
    "points, time1, typedata, error, message, sent",
    [
        ("A,B", "", "0", IndexError, "list index out of range", 0),
        ("A,B", "s1", "0", IndexError, "list index out of range", 0),
        ("A,B", "s1,e1;", "0", IndexError, "list index out of range", 1),
        ("A,B", "s1,e1;s2,e2", 5, AttributeError, "'int' object has no attribute 'split'", 4),
        ("A,B", "s1,e1;s2,e2", "1,0,0", IndexError, None, 4),
        (5, "s1,e1", "0", AttributeError, "'int' object has no attribute 'split'", 0),
        ("A", None, "0", AttributeError, "'NoneType' object has no attribute 'split'", 0),
        (b"A", "s1,e1", "0", TypeError, "a bytes-like object is required, not 'str'", 0),
    ],
)
def test_failures_come_at_their_step(corvane, historian, points, time1, typedata, error, message, sent):
    with pytest.raises(error) as info:
        corvane.get_history_value(points, time1, 1, typedata)
    if message is not None:
        assert str(info.value) == message
    assert len(historian.calls) == sent
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "Corvane.get_history_value"


def test_missing_address_setting_fails_before_any_request(corvane, deployment, historian, monkeypatch):
    monkeypatch.delattr(deployment, "_ULO_IP")
    with pytest.raises(AttributeError, match="_ULO_IP"):
        corvane.get_history_value("A", "s1,e1", 1, "0")
    assert historian.calls == []


def test_points_with_different_sample_counts_are_rejected_by_numpy(corvane):
    fake = RecordingRequests(answer_by_request({("A", "s"): [1, 2], ("B", "s"): [3]}))
    corvane.requests = fake
    with pytest.raises(ValueError, match="inhomogeneous"):
        corvane.get_history_value("A,B", "s,e", 1, "1")
    assert len(fake.calls) == 2


@pytest.mark.parametrize(
    "typedata, columns",
    [
        ("0,1,0", [0, 2]),
        ("1,0", [1]),
        ("0, 0,0", [0, 2]),
        ("0", [0]),
        ("2,0,1,x", [1]),
    ],
)
def test_inputs_are_the_rows_coded_zero_by_position(corvane, typedata, columns):
    rows = {"P": [1.0, 2.0], "Q": [3.0, 4.5], "R": [5.0, 6.0]}
    corvane.requests = RecordingRequests(answer_by_request({(n, "s"): v for n, v in rows.items()}))
    x_data, valuetrs = corvane.get_history_value("P,Q,R", "s,e", 1, typedata)
    assert valuetrs.tolist() == list(rows.values())
    assert x_data.shape == (2, len(columns))
    assert x_data.tolist() == np.array([list(rows.values())[c] for c in columns]).T.tolist()


def test_no_input_code_gives_an_empty_flat_matrix(corvane):
    corvane.requests = RecordingRequests(lambda *a, **k: "[[0, 1.5], [1, 2.5]]")
    result = corvane.get_history_value("P,Q", "s,e", 1, "1,2")
    assert type(result) is tuple and len(result) == 2
    x_data, valuetrs = result
    assert x_data.shape == (0,) and valuetrs.shape == (2, 2)


def test_columns_are_selected_from_the_transpose(corvane):
    keys = []

    class Matrix:
        def __init__(self, value, transposed=False):
            self.value, self.transposed = value, transposed

        @property
        def T(self):  # noqa: N802 (NumPy's name)
            return Matrix(self.value, not self.transposed)

        def __getitem__(self, key):
            keys.append((self.transposed, key))
            return Matrix([row[key[1]] for row in zip(*self.value, strict=True)])

        def tolist(self):
            return self.value

    class Numpy:
        array = Matrix

    corvane.np = Numpy
    corvane.requests = RecordingRequests(lambda *a, **k: "[[0, 7]]")
    x_data, _ = corvane.get_history_value("P,Q", "s,e", 1, "1,0")
    assert keys == [(True, (slice(None, None, None), 1))]
    assert type(keys[0][1][1]) is int
    assert x_data.value == [[7]] and x_data.transposed


# -- against the simulated historian ------------------------------------------------------------


def plant_samples(name):
    return PLANT[name][0:4] + PLANT[name][12:16]


def test_live_requests_reach_the_historian_decoded(corvane, services):
    names = ["X1", "A&B #1 é"]
    x_data, valuetrs = corvane.get_history_value(",".join(names), TIME, 300000, "1,0")
    seen = services.requests
    assert [r.service for r in seen] == ["historian"] * 4
    assert all(r.path == HISTORIAN_PATH and r.method == "GET" for r in seen)
    assert all(r.headers.get("Content-Type") == HEADERS["Content-Type"] for r in seen)
    assert [r.params for r in seen] == [
        (("ItemName", n), ("StartingTime", s), ("TerminalTime", e), ("SamplingPeriod", "300000"))
        for n in names
        for s, e in (PIECE_1.split(","), PIECE_2.split(","))
    ]
    assert valuetrs.tolist() == [plant_samples(n) for n in names]
    assert x_data.tolist() == [[v] for v in plant_samples("A&B #1 é")]


def test_live_interval_none_sends_no_sampling_period(corvane, services):
    corvane.get_history_value("Y", PIECE_1, None, "0")
    sent = [k for k, _ in services.requests[0].params]
    assert sent == ["ItemName", "StartingTime", "TerminalTime"]


@pytest.mark.parametrize(
    "fault, samples",
    [
        ("json_string", plant_samples("Y")),
        (
            "nulls",
            [0.0 if i % 3 == 2 else v for i, v in enumerate(PLANT["Y"][0:4])]
            + [0.0 if i % 3 == 2 else v for i, v in enumerate(PLANT["Y"][12:16])],
        ),
        ("no_rows", []),
    ],
)
def test_live_answer_variants_that_still_read(corvane, services, fault, samples):
    services.set_fault("historian", fault)
    _, valuetrs = corvane.get_history_value("Y", TIME, 300000, "1")
    assert valuetrs.tolist() == [samples]


@pytest.mark.parametrize(
    "fault, error",
    [
        ("down", requests.exceptions.ConnectionError),
        ("error500", SyntaxError),
        ("not_json", SyntaxError),
        ("wrong_shape", TypeError),
        ("ragged", IndexError),
    ],
)
def test_live_faults_fail_the_call(corvane, services, fault, error):
    services.set_fault("historian", fault)
    with pytest.raises(error) as info:
        corvane.get_history_value("Y", TIME, 300000, "0")
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert names.count("Corvane.get_history_value") == 1
