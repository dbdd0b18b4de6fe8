"""The sample matrices built from NumPy's own arrays are those of the row-by-row steps (tolist of
each selected row, then np.array and .T): same values, element types, shapes and memory layout;
a namespace whose `np` is not NumPy gets exactly those steps, call by call."""

import json

import numpy as np
import pytest

from acquisition_support import RecordingMain, RecordingRequests, historian_reading

MODEL = '{"weight": [], "filename": {}, "mms1": {}, "mms2": {}}'


def same_array(got, want):
    """Same type, element type, shape, strides, contiguity and bytes."""
    assert type(got) is type(want)
    assert (got.dtype, got.shape, got.strides) == (want.dtype, want.shape, want.strides)
    flags = ("c_contiguous", "f_contiguous", "owndata", "writeable", "aligned")
    assert [getattr(got.flags, f) for f in flags] == [getattr(want.flags, f) for f in flags]
    assert (got.base is None) == (want.base is None)
    if want.dtype != object:
        assert got.tobytes() == want.tobytes()
    else:
        assert got.tolist() == want.tolist()


def row_by_row(matrix, typedata, code):
    """np.array of matrix's rows at the positions coded `code`, each through tolist, then .T."""
    rows = [matrix.T[:, p].tolist() for p, c in enumerate(typedata.split(",")) if c == code]
    return np.array(rows).T


# Per point, the samples each answer carries: element types that survive the round trip, and
# ones that do not (a wider int, objects, texts), which must come out the same anyway.
ANSWERS = {
    "floats": [
        "[[0, 1.5], [1, -0.0], [2, 1e300]]",
        "[[0, 2.5], [1, 3.25], [2, -7.0]]",
        "[[0, 0.1], [1, 5e-324], [2, 2.0]]",
    ],
    "ints": ["[[0, 1], [1, 2]]", "[[0, -3], [1, 9223372036854775807]]", "[[0, 0], [1, 7]]"],
    "bools": ["[[0, True], [1, False]]", "[[0, False], [1, False]]", "[[0, True], [1, True]]"],
    "ints and floats": ["[[0, 1], [1, 2]]", "[[0, 1.5], [1, 2]]", "[[0, 3], [1, 4]]"],
    "one wide int": ["[[0, 1], [1, 2]]", "[[0, 9223372036854775808], [1, 0]]", "[[0, 3], [1, 4]]"],
    "nulls as zero": ["[[0, null], [1, 2.5]]", '"[[0, 1], [1, null]]"', "[[0, 3.0], [1, 4]]"],
    "None among floats": ["[[0, None], [1, 2.5]]", "[[0, 1.0], [1, 3.5]]", "[[0, 3.0], [1, 4.0]]"],
    "quality texts": ["[[0, 'G']]", "[[0, 'BAD']]", "[[0, 'ok']]"],
    "complex": ["[[0, 1+2j]]", "[[0, 3j]]", "[[0, 1.0]]"],
    "no samples": ["[]", "[]", "[]"],
}
TYPES = ["0,1,0", "1,0", "0,0,0", "2,0,1", "1,1,1", ""]


def fetch(corvane, answers, typedata):
    bodies = dict(zip("ABC", answers, strict=False))  # some cases answer fewer items
    corvane.requests = RecordingRequests(lambda url, headers, params: bodies[params["ItemName"]])
    return corvane.get_history_value(",".join(bodies), "s,e", 1, typedata)


@pytest.mark.parametrize("typedata", TYPES)
@pytest.mark.parametrize("answers", list(ANSWERS.values()), ids=list(ANSWERS))
def test_history_input_matrix_equals_the_row_by_row_steps(corvane, answers, typedata):
    x_data, valuetrs = fetch(corvane, answers, typedata)
    want_all = np.array([historian_reading(body) for body in answers])
    same_array(valuetrs, want_all)
    same_array(x_data, row_by_row(want_all, typedata, "0"))


# Per point, the answers of two time pieces: a later piece can bring samples of another kind.
PIECES = {
    "floats in both": [["[[0, 1.5]]", "[[0, 2.5], [1, 3.5]]"], ["[[0, 4.0]]", "[[0, 5e3], [1, -6.]]"]],
    "ints after floats": [["[[0, 1.5]]", "[[0, 2], [1, 3]]"], ["[[0, 4.0]]", "[[0, 5.0], [1, 6.0]]"]],
    "null after floats": [["[[0, 1.5], [1, 2.5]]", "[[0, null]]"], ["[[0, 4.0], [1, 1.0]]", "[[0, 5.0]]"]],
    "text after floats": [["[[0, 1.5]]", "[[0, 'x']]"], ["[[0, 4.0]]", "[[0, 'y']]"]],
    "host-read piece": [["[[0, 1.5]]", "[[0, 1_0.5]]"], ["[[0, 4.0]]", "[[0, 5.0]]"]],
    "floats then ints only": [["[[0, 1.0]]", "[[0, 2.0]]"], ["[[0, 3]]", "[[0, 4]]"]],
}


@pytest.mark.parametrize("typedata", ["0,1", "1,0", "0,0"])
@pytest.mark.parametrize("answers", list(PIECES.values()), ids=list(PIECES))
def test_pieces_of_other_kinds_give_the_row_by_row_matrices(corvane, answers, typedata):
    bodies = {(p, s): answers[i][j] for i, p in enumerate("AB") for j, s in enumerate(["s1", "s2"])}
    corvane.requests = RecordingRequests(
        lambda url, headers, params: bodies[params["ItemName"], params["StartingTime"]]
    )
    x_data, valuetrs = corvane.get_history_value("A,B", "s1,e1;s2,e2", 1, typedata)
    want_all = np.array([historian_reading(a) + historian_reading(b) for a, b in answers])
    same_array(valuetrs, want_all)
    same_array(x_data, row_by_row(want_all, typedata, "0"))


@pytest.mark.parametrize(
    "answers", [["[[0, 1.5], [1, 2.5]]", "[[0, 3.5]]"], ["[[0, 1.5]]", "[[0, 2], [1, 3]]"]]
)
def test_rows_of_different_lengths_fail_as_numpy_fails(corvane, answers):
    with pytest.raises(ValueError) as expected:
        np.array([historian_reading(body) for body in answers])
    with pytest.raises(ValueError) as info:
        fetch(corvane, answers, "0")
    assert str(info.value) == str(expected.value)


def test_history_code_past_the_last_point_fails_as_the_subscription(corvane):
    want = np.array([[1.0], [2.0]])
    with pytest.raises(IndexError) as expected:
        want.T[:, 2]
    with pytest.raises(IndexError) as info:
        fetch(corvane, ["[[0, 1.0]]", "[[0, 2.0]]"], "0,0,0")
    assert str(info.value) == str(expected.value)


class RecordingNumpy:
    """An `np` that is not NumPy: records every array() call and answers NumPy's arrays."""

    def __init__(self):
        self.calls = []

    def array(self, value):
        self.calls.append(json.loads(json.dumps(value)))
        return np.array(value)


def test_history_with_another_np_takes_each_row_through_tolist(corvane):
    corvane.np = recording = RecordingNumpy()
    x_data, _valuetrs = fetch(
        corvane, ["[[0, 1.5], [1, 2]]", "[[0, 3], [1, 4]]", "[[0, 5], [1, 6]]"], "0,1,0"
    )
    assert recording.calls == [[[1.5, 2], [3, 4], [5, 6]], [[1.5, 2.0], [5.0, 6.0]]]
    assert x_data.tolist() == [[1.5, 5.0], [2.0, 6.0]]


# -- the cleaning route's model data assembly ----------------------------------------------------


class Settings:
    _CLEAN_IP = "127.0.0.9:1"
    _ULO_IP = "127.0.0.9"


def clean(corvane, clear_data, types):
    points = ",".join(f"P{i}" for i in range(len(clear_data)))
    corvane.config = Settings
    corvane.requests = RecordingRequests(lambda url: json.dumps({"ClearData": clear_data}))
    corvane.main = recording = RecordingMain()
    info = {
        "type": types,
        "condition": "1",
        "time": "s,e",
        "point": points,
        "dead": ",".join("0" for _ in clear_data),
        "limit": ",".join("0" for _ in clear_data),
        "uplow": "",
        "model": MODEL,
        "interval": 1,
    }
    return corvane.clean_main(info), recording


CLEAR_DATA = {
    "floats": [[1.5, 2.5], [3.0, -0.0], [5.25, 6.0]],
    "ints": [[1, 2], [3, 4], [5, 6]],
    "bools": [[True, False], [False, True], [True, True]],
    "ints and floats": [[1, 2], [3.5, 4], [5, 6]],
    "one wide int": [[1, 2], [2**63, 4], [5, 6]],
    "None among floats": [[1.0, None], [3.0, 4.0], [5.0, 6.0]],
    "texts": [["a", "bb"], ["c", "d"], ["eee", "f"]],
    "no samples": [[], [], []],
}


@pytest.mark.parametrize("types", ["0,1,0", "1,0", "0,0,1", "1,1,2", "2,2,2", "0"])
@pytest.mark.parametrize("clear_data", list(CLEAR_DATA.values()), ids=list(CLEAR_DATA))
def test_cleaned_matrices_equal_the_row_by_row_steps(corvane, clear_data, types):
    result, recording = clean(corvane, clear_data, types)
    assert result["CleanOrNot"] is True
    origndata = np.array(clear_data)
    (call,) = recording.calls
    codes = types.split(",")
    for got, code in ((call[2], "0"), (call[3], "1")):
        rows = [origndata.tolist()[p] for p, c in enumerate(codes) if c == code]
        same_array(got, np.array(rows).T)
    assert result["sampleData"] == origndata.tolist()
    assert [[type(v) for v in row] for row in result["sampleData"]] == [
        [type(v) for v in row] for row in origndata.tolist()
    ]


def test_cleaned_code_past_the_last_point_takes_the_fallback(corvane):
    history = np.zeros((1, 1)), np.zeros((3, 1))
    fetched = []
    corvane.get_history_value = lambda *args: fetched.append(args) or history
    result, recording = clean(corvane, [[1.0], [2.0]], "0,0,1")
    assert result["CleanOrNot"] is False and len(fetched) == 1
    (call,) = recording.calls
    assert call[2] is history[0]


class CountingArray:
    """Array stand-in of another `np`: counts its tolist() calls."""

    def __init__(self, rows):
        self.rows = rows
        self.tolist_calls = 0

    @property
    def T(self):  # noqa: N802 (NumPy's name)
        return self

    def tolist(self):
        self.tolist_calls += 1
        return json.loads(json.dumps(self.rows))


def test_cleaned_rows_with_another_np_take_a_fresh_tolist_each(corvane):
    made = []

    class CountingNumpy:
        @staticmethod
        def array(value):
            made.append(CountingArray(value))
            return made[-1]

    corvane.np = CountingNumpy
    result, _ = clean(corvane, [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]], "0,1,0")
    # One per selected row, and one for "sampleData".
    assert made[0].tolist_calls == 4
    assert result["sampleData"] == [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]


def test_a_host_replacement_of_numpy_array_is_called_as_before(corvane, monkeypatch):
    calls = []
    original = np.array

    def recording(value, *args, **kwargs):
        calls.append(json.loads(json.dumps(value)))
        return original(value, *args, **kwargs)

    monkeypatch.setattr(np, "array", recording)
    x_data, _ = fetch(corvane, ["[[0, 1.5]]", "[[0, 2.5]]", "[[0, 3.5]]"], "1,0")
    assert calls == [[[1.5], [2.5], [3.5]], [[2.5]]]
    assert x_data.tolist() == [[2.5]]
