"""Every documented failure of the six functions, one row each: the library's exception comes out
unchanged (type, and message where the library's text is stable), nothing is returned, and the
caller's arguments are as they were, apart from the weight list's conversion to arrays."""

import dataclasses
import json
import traceback
import types
from collections.abc import Callable

import pytest
import requests
from tensorflow.python.framework import errors as tf_errors

from acquisition_support import TIME, RecordingRequests, model_document, request
from networks import StandardBlock
from reliability_support import same_content, snapshot

POINTS, TYPES = "X1,X2,Y", "0,0,1"


class Data(StandardBlock):
    def __init__(self):
        super().__init__(30)
        self.document = model_document(2, 1, [0, 0], [40, 60], [0], [10])

    def evaluation(self, **changes):
        """The six arguments of main / test_offline_main, with some replaced."""
        args = {
            "mms1": self.mms1,
            "mms2": self.mms2,
            "x_data": self.x,
            "origndata": self.y,
            "filepath": self.net.definition,
            "weight": self.net.weight_list(),
        }
        args.update(changes)
        return list(args.values())

    def info(self, **changes):
        return request(POINTS, TYPES, changes.pop("model", self.document), **changes)


@dataclasses.dataclass
class Row:
    function: str
    arguments: Callable  # Data -> (args, kwargs)
    error: type
    message: str | None = None  # the whole text, where the library's text is stable
    bindings: Callable | None = None  # Data -> names rebound in the module for the call
    faults: tuple = ()  # (service, mode) pairs set on the simulated platform


def positional(make):
    return lambda d: (make(d), {})


def without(mapping, key):
    return {k: v for k, v in mapping.items() if k != key}


def answers(by_point):
    """`requests` stand-in: the historian answers by point name."""
    return RecordingRequests(lambda url, **kw: by_point[kw["params"]["ItemName"]])


GOOD_ROWS = "[[0, 1.5], [1, 2.5]]"
NO_ADDRESS = types.ModuleType("config")


def good_history(d):
    return {"requests": answers({"A": GOOD_ROWS, "B": GOOD_ROWS})}


ROWS = {
    # -- get_history_value --------------------------------------------------------------------
    "history: three arguments": Row(
        "get_history_value",
        positional(lambda d: ["A", "s,e", 1]),
        TypeError,
        "get_history_value() takes exactly 4 positional arguments (3 given)",
    ),
    "history: misspelt keyword": Row(
        "get_history_value",
        lambda d: ([], {"point": "A", "time1": "s,e", "interval": 1, "typedata": "0"}),
        TypeError,
        "get_history_value() takes exactly 4 positional arguments (0 given)",
    ),
    "history: stray keyword": Row(
        "get_history_value",
        lambda d: (["A", "s,e", 1, "0"], {"point": "A"}),
        TypeError,
        "get_history_value() got an unexpected keyword argument 'point'",
    ),
    "history: points twice": Row(
        "get_history_value",
        lambda d: (["A"], {"points": "A", "time1": "s,e", "interval": 1, "typedata": "0"}),
        TypeError,
        "get_history_value() got multiple values for keyword argument 'points'",
    ),
    "history: no address setting": Row(
        "get_history_value",
        positional(lambda d: ["A", "s,e", 1, "0"]),
        AttributeError,
        "module 'config' has no attribute '_ULO_IP'",
        lambda d: {"config": NO_ADDRESS},
    ),
    "history: points not text": Row(
        "get_history_value",
        positional(lambda d: [5, "s,e", 1, "0"]),
        AttributeError,
        "'int' object has no attribute 'split'",
        good_history,
    ),
    "history: empty time": Row(
        "get_history_value",
        positional(lambda d: ["A", "", 1, "0"]),
        IndexError,
        "list index out of range",
        good_history,
    ),
    "history: piece without comma": Row(
        "get_history_value",
        positional(lambda d: ["A,B", "s,e;s2", 1, "0"]),
        IndexError,
        "list index out of range",
        good_history,
    ),
    "history: type codes not text": Row(
        "get_history_value",
        positional(lambda d: ["A,B", "s,e", 1, ["0"]]),
        AttributeError,
        "'list' object has no attribute 'split'",
        good_history,
    ),
    "history: historian unreachable": Row(
        "get_history_value",
        positional(lambda d: ["X1", TIME, 300000, "0"]),
        requests.exceptions.ConnectionError,
        faults=(("historian", "down"),),
    ),
    "history: error page": Row(
        "get_history_value",
        positional(lambda d: ["X1", TIME, 300000, "0"]),
        SyntaxError,
        faults=(("historian", "error500"),),
    ),
    "history: a name in the body": Row(
        "get_history_value",
        positional(lambda d: ["A", "s,e", 1, "0"]),
        ValueError,
        bindings=lambda d: {"requests": answers({"A": "[[0, abc]]"})},
    ),
    "history: body not iterable": Row(
        "get_history_value",
        positional(lambda d: ["A", "s,e", 1, "0"]),
        TypeError,
        "'int' object is not iterable",
        lambda d: {"requests": answers({"A": "5"})},
    ),
    "history: row without a value": Row(
        "get_history_value",
        positional(lambda d: ["A", "s,e", 1, "0"]),
        IndexError,
        "list index out of range",
        lambda d: {"requests": answers({"A": "[[0]]"})},
    ),
    "history: points of different lengths": Row(
        "get_history_value",
        positional(lambda d: ["A,B", "s,e", 1, "0"]),
        ValueError,
        bindings=lambda d: {"requests": answers({"A": GOOD_ROWS, "B": "[[0, 1]]"})},
    ),
    "history: input code past the points": Row(
        "get_history_value", positional(lambda d: ["A", "s,e", 1, "1,0"]), IndexError, bindings=good_history
    ),
    # -- rmse -----------------------------------------------------------------------------------
    "rmse: one argument": Row(
        "rmse",
        positional(lambda d: [d.y]),
        TypeError,
        "rmse() takes exactly 2 positional arguments (1 given)",
    ),
    "rmse: shapes differ": Row("rmse", positional(lambda d: [d.y, d.y[:20]]), tf_errors.InvalidArgumentError),
    "rmse: not numeric": Row("rmse", positional(lambda d: [[["a"]], [[1.0]]]), tf_errors.UnimplementedError),
    "rmse: backend not bound": Row(
        "rmse",
        positional(lambda d: [d.y, d.y]),
        NameError,
        "name 'backend' is not defined",
        lambda d: {"backend": None},
    ),
    # -- main -----------------------------------------------------------------------------------
    "main: weight misspelt": Row(
        "main",
        lambda d: (d.evaluation()[:5], {"weights": []}),
        TypeError,
        "main() takes exactly 6 positional arguments (5 given)",
    ),
    "main: record key missing": Row(
        "main", positional(lambda d: d.evaluation(mms2=without(d.mms2, "min_"))), KeyError, "'min_'"
    ),
    "main: weights in a tuple": Row(
        "main",
        positional(lambda d: d.evaluation(weight=tuple(d.net.weight_list()))),
        TypeError,
        "'tuple' object does not support item assignment",
    ),
    "main: ragged weight": Row(
        "main",
        positional(lambda d: d.evaluation(weight=[[[1, 2], [3]], *d.net.weight_list()[1:]])),
        ValueError,
    ),
    "main: weights do not fit": Row(
        "main", positional(lambda d: d.evaluation(weight=d.net.weight_list()[:3])), ValueError
    ),
    "main: no weights": Row("main", positional(lambda d: d.evaluation(weight=[])), ValueError),
    "main: inputs of the wrong width": Row(
        "main",
        positional(lambda d: d.evaluation(x_data=d.x[:, :2])),
        ValueError,
        "operands could not be broadcast together with shapes (30,2) (3,) (30,2) ",
    ),
    "main: one-dimensional inputs": Row(
        "main", positional(lambda d: d.evaluation(x_data=d.x[:, 0].copy())), ValueError
    ),
    "main: inputs as nested lists": Row(
        "main",
        positional(lambda d: d.evaluation(x_data=d.x.tolist())),
        AttributeError,
        "'list' object has no attribute 'tolist'",
    ),
    "main: outputs of another length": Row(
        "main", positional(lambda d: d.evaluation(origndata=d.y[:20])), ValueError
    ),
    "main: definition that cannot be built": Row(
        "main",
        positional(lambda d: d.evaluation(filepath={"class_name": "Nope", "config": {}})),
        TypeError,
        "the JSON object must be str, bytes or bytearray, not dict",
    ),
    # -- test_offline_main ----------------------------------------------------------------------
    "offline: definition as text": Row(
        "test_offline_main",
        positional(lambda d: d.evaluation(filepath=json.dumps(d.net.definition))),
        TypeError,
    ),
    "offline: sample counts differ": Row(
        "test_offline_main", positional(lambda d: d.evaluation(origndata=d.y[:20])), ValueError
    ),
    "offline: record key missing": Row(
        "test_offline_main",
        positional(lambda d: d.evaluation(mms1=without(d.mms1, "scale_"))),
        KeyError,
        "'scale_'",
    ),
    "offline: one-dimensional outputs": Row(
        "test_offline_main", positional(lambda d: d.evaluation(origndata=d.y[:, 0].copy())), ValueError
    ),
    # -- isnumber -------------------------------------------------------------------------------
    "isnumber: not iterable": Row(
        "isnumber", positional(lambda d: [5]), TypeError, "'int' object is not iterable"
    ),
    "isnumber: item not text": Row(
        "isnumber",
        positional(lambda d: [["1", 5]]),
        AttributeError,
        "'int' object has no attribute 'replace'",
    ),
    "isnumber: keyword": Row(
        "isnumber", lambda d: ([], {"limits": ["1"]}), TypeError, "isnumber() takes no keyword arguments"
    ),
    "isnumber: two arguments": Row(
        "isnumber",
        positional(lambda d: [["1"], ["2"]]),
        TypeError,
        "isnumber() takes exactly one argument (2 given)",
    ),
    # -- clean_main -----------------------------------------------------------------------------
    "clean_main: no argument": Row(
        "clean_main", positional(lambda d: []), TypeError, "clean_main() takes exactly one argument (0 given)"
    ),
    "clean_main: keyword": Row(
        "clean_main", lambda d: ([], {"info": d.info()}), TypeError, "clean_main() takes no keyword arguments"
    ),
    "clean_main: not a mapping": Row(
        "clean_main", positional(lambda d: [5]), TypeError, "'int' object is not subscriptable"
    ),
    "clean_main: no interval when cleaning fails": Row(
        "clean_main",
        positional(lambda d: [d.info(interval=None)]),
        KeyError,
        "'interval'",
        faults=(("cleaning", "down"),),
    ),
    "clean_main: no point entry": Row(
        "clean_main", positional(lambda d: [without(d.info(), "point")]), KeyError, "'point'"
    ),
    "clean_main: model not JSON": Row(
        "clean_main", positional(lambda d: [d.info(model=d.document[:-1])]), json.JSONDecodeError
    ),
    "clean_main: history not two values": Row(
        "clean_main",
        positional(lambda d: [d.info()]),
        ValueError,
        "too many values to unpack (expected 2)",
        lambda d: {"get_history_value": lambda *a: (1, 2, 3)},
        (("cleaning", "down"),),
    ),
    "clean_main: historian unreachable on the fallback": Row(
        "clean_main",
        positional(lambda d: [d.info()]),
        requests.exceptions.ConnectionError,
        faults=(("cleaning", "down"), ("historian", "down")),
    ),
    "clean_main: evaluation fails on both routes": Row(
        "clean_main", positional(lambda d: [d.info(type="0,1,1")]), ValueError
    ),
}


@pytest.fixture(scope="module")
def data():
    return Data()


@pytest.mark.parametrize("row", ROWS.values(), ids=ROWS)
def test_failure_is_the_librarys_and_leaves_the_arguments(corvane, services, data, row):
    args, kwargs = row.arguments(data)
    before = snapshot((args, kwargs))
    for service, mode in row.faults:
        services.set_fault(service, mode)
    for name, value in (row.bindings(data) if row.bindings else {}).items():
        if value is None:
            del vars(corvane)[name]
        else:
            setattr(corvane, name, value)
    returned = []
    with pytest.raises(row.error) as info:
        returned.append(getattr(corvane, row.function)(*args, **kwargs))
    assert returned == []
    assert type(info.value) is row.error
    if row.message is not None:
        assert str(info.value) == row.message
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert names.count("Corvane." + row.function) == 1
    # Only the weight list may change, and only from nested lists to arrays of the same values.
    weight_position = 5 if row.function in ("main", "test_offline_main") and len(args) == 6 else None
    for position, (now, then) in enumerate(zip(args, before[0], strict=True)):
        assert same_content(now, then, arrays_equal_lists=position == weight_position), position
    assert same_content(kwargs, before[1])


class Recursing:
    """A limits value whose iteration calls the limit check on itself again."""

    def __init__(self, corvane):
        self.corvane = corvane

    def __iter__(self):
        return iter([self.corvane.isnumber(self)])


class RecursingRequests:
    """A transport whose every request fetches the history again."""

    def __init__(self, corvane):
        self.corvane = corvane

    def get(self, *args, **kwargs):
        return self.corvane.get_history_value("A", "s,e", 1, "0")


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.isnumber(Recursing(m)),
        lambda m: (setattr(m, "requests", RecursingRequests(m)), m.get_history_value("A", "s,e", 1, "0")),
    ],
    ids=["isnumber", "get_history_value"],
)
def test_unbounded_recursion_through_the_host_ends_in_recursion_error(corvane, call):
    # Each call through the module counts against the interpreter's recursion limit, so the
    # native frames in between cannot run the thread out of stack.
    with pytest.raises(RecursionError):
        call(corvane)
