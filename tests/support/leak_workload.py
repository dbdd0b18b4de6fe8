"""The calls that the leak checks repeat: every function of the module with good inputs and with
each kind of failing input, either over light library stand-ins and a fake transport (exact
counts, for the suite) or over the real libraries and the simulated platform (bench figures)."""

import contextlib
import dataclasses
import json
import sys
import time
from collections.abc import Callable

import numpy as np
import requests

from acquisition_support import PIECE_1, PLANT, TIME, Response, model_document, request
from networks import StandardBlock
from reliability_support import LIGHT_LIBRARIES, rebound, rss_kib, settled_blocks

CLEANING_PATH = "/ulowebapi/ulotime/GetCleaningData"
# The evaluation run written in Python: what the real libraries keep per call on their own.
BASELINE = "main written in Python (baseline)"
POINTS = "X1,X2,Y"
TYPES = "0,0,1"


def plant_rows(points):
    return [PLANT[n][0:4] + PLANT[n][12:16] for n in points.split(",")]


class AnsweringRequests:
    """`requests` stand-in that keeps nothing: the cleaning service answers `cleaning`, the
    historian `historian` (text, or an exception type to raise: a new instance every call, as a
    real transport makes, so no traceback accumulates on a shared one)."""

    def __init__(self, historian="[[0, 1.5], [1, 2.5]]", cleaning=None):
        self.historian = historian
        self.cleaning = cleaning if cleaning is not None else json.dumps({"ClearData": plant_rows(POINTS)})

    def get(self, url, **kwargs):
        answer = self.cleaning if CLEANING_PATH in url else self.historian
        if isinstance(answer, type):
            raise answer("refused")
        return Response(answer)


@dataclasses.dataclass
class Case:
    name: str
    call: Callable[[], object]
    error: object = None  # exception type(s) each call must raise; None: success
    heavy: bool = False  # builds and runs a network
    bindings: dict = dataclasses.field(default_factory=dict)  # names rebound for the case
    unbind: tuple = ()  # names removed from the namespace for the case
    fault: tuple | None = None  # (service, mode) on the simulated platform

    def once(self):
        if self.error is None:
            return self.call()
        try:
            self.call()
        except self.error:
            return None
        raise AssertionError(f"{self.name}: no {self.error} raised")


class Arguments(StandardBlock):
    """The argument objects every case reuses, so their reference counts can be compared."""

    def __init__(self):
        super().__init__(30)
        self.y_short = self.y[:20]
        self.mms_broken = {k: v for k, v in self.mms2.items() if k != "min_"}
        self.definition = self.net.definition
        self.definition_text = json.dumps(self.definition)
        self.weight = self.net.weight_list()
        self.weight_tuple = tuple(self.net.weight_list())
        self.x_list = self.x.tolist()
        self.limits_ok = ["10", "-5", "1-2"]
        self.limits_bad = ["0.5", "7"]
        self.limits_mixed = [1, "2"]
        document = model_document(2, 1, [0, 0], [40, 60], [0], [10])
        self.info = request(POINTS, TYPES, document)
        self.info_bad_model = request(POINTS, TYPES, document[:-1])
        self.a = np.linspace(0, 1, 24).reshape(12, 2)
        self.b = self.a[::-1].copy()

    def tracked(self):
        """Every caller-owned object whose reference count must not drift."""
        objects = [
            self.x,
            self.y,
            self.y_short,
            self.mms1,
            self.mms2,
            self.mms_broken,
            self.definition,
            self.definition_text,
            self.weight,
            self.weight_tuple,
            self.x_list,
            self.limits_ok,
            self.limits_bad,
            self.limits_mixed,
            self.info,
            self.info_bad_model,
            self.a,
            self.b,
        ]
        # Small texts and numbers are shared across the interpreter; their counts say nothing.
        for mapping in (self.mms1, self.mms2, self.info):
            objects.extend(v for v in mapping.values() if not isinstance(v, (str, int, float)))
        return objects


def cases(corvane, args, light):
    """The workload. `light`: stand-in libraries and transport; otherwise the real libraries and
    the simulated platform that `config` points at."""
    m = corvane
    libs = dict(LIGHT_LIBRARIES) if light else {}

    def transport(**answers):
        return {"requests": AnsweringRequests(**answers)} if light else {}

    def fault(service, mode):
        return None if light else (service, mode)

    no_address = type(sys)("config")  # a settings module without _ULO_IP
    good_rows = "[[0, 1.5], [1, 2.5]]"
    return [
        Case("isnumber true", lambda: m.isnumber(args.limits_ok)),
        Case("isnumber false", lambda: m.isnumber(args.limits_bad)),
        Case("isnumber not iterable", lambda: m.isnumber(5), TypeError),
        Case("isnumber item not text", lambda: m.isnumber(args.limits_mixed), AttributeError),
        Case("isnumber keyword", lambda: m.isnumber(limits=args.limits_ok), TypeError),
        Case("rmse", lambda: m.rmse(args.a, args.b), bindings=libs),
        Case("rmse argument count", lambda: m.rmse(args.a), TypeError, bindings=libs),
        Case(
            "rmse name missing",
            lambda: m.rmse(args.a, args.b),
            NameError,
            bindings={k: v for k, v in libs.items() if k != "backend"},
            unbind=("backend",),
        ),
        Case(
            "get_history_value",
            lambda: m.get_history_value("X1,Y", TIME, 300000, "0,1"),
            bindings=transport(historian=good_rows),
        ),
        Case(
            "get_history_value syntax error",
            lambda: m.get_history_value("X1,Y", TIME, 300000, "0,1"),
            SyntaxError,
            bindings=transport(historian="<html>error</html>"),
            fault=fault("historian", "error500"),
        ),
        Case(
            "get_history_value not a literal",
            lambda: m.get_history_value("X1", TIME, 300000, "0"),
            ValueError,
            bindings={"requests": AnsweringRequests(historian="[[0, abc]]")},
        ),
        Case(
            "get_history_value rows not subscriptable",
            lambda: m.get_history_value("X1", TIME, 300000, "0"),
            TypeError,
            bindings=transport(historian="[1.5, 2.5]"),
            fault=fault("historian", "wrong_shape"),
        ),
        Case(
            "get_history_value piece without comma",
            lambda: m.get_history_value("X1", PIECE_1 + ";s2", 300000, "0"),
            IndexError,
            bindings=transport(historian=good_rows),
        ),
        Case(
            "get_history_value points not text",
            lambda: m.get_history_value(5, TIME, 300000, "0"),
            AttributeError,
        ),
        Case(
            "get_history_value no address",
            lambda: m.get_history_value("X1", TIME, 300000, "0"),
            AttributeError,
            bindings={"config": no_address},
        ),
        Case(
            "get_history_value unreachable",
            lambda: m.get_history_value("X1", TIME, 300000, "0"),
            ConnectionError if light else requests.exceptions.ConnectionError,
            bindings=transport(historian=ConnectionError),
            fault=fault("historian", "down"),
        ),
        Case(
            "main",
            lambda: m.main(args.mms1, args.mms2, args.x, args.y, args.definition, args.weight),
            heavy=True,
            bindings=libs,
        ),
        Case(
            "main definition as text",
            lambda: m.main(args.mms1, args.mms2, args.x, args.y, args.definition_text, args.weight),
            heavy=True,
            bindings=libs,
        ),
        Case(
            "main record key missing",
            lambda: m.main(args.mms1, args.mms_broken, args.x, args.y, args.definition, args.weight),
            KeyError,
            heavy=True,
            bindings=libs,
        ),
        Case(
            "main weights immutable",
            lambda: m.main(args.mms1, args.mms2, args.x, args.y, args.definition, args.weight_tuple),
            TypeError,
            heavy=True,
            bindings=libs,
        ),
        Case(
            "main scope failure",
            lambda: m.main(args.mms1, args.mms2, args.x, args.y_short, args.definition, args.weight),
            ValueError if light else Exception,
            heavy=True,
            bindings=libs,
        ),
        Case(
            "main inputs as lists",
            lambda: m.main(args.mms1, args.mms2, args.x_list, args.y, args.definition, args.weight),
            AttributeError,
            heavy=True,
            bindings=libs,
        ),
        Case(
            "test_offline_main",
            lambda: m.test_offline_main(args.mms1, args.mms2, args.x, args.y, args.definition, args.weight),
            heavy=True,
            bindings=libs,
        ),
        Case(
            "test_offline_main definition as text",
            lambda: m.test_offline_main(
                args.mms1, args.mms2, args.x, args.y, args.definition_text, args.weight
            ),
            TypeError,
            heavy=True,
            bindings=libs,
        ),
        Case(
            "test_offline_main record key missing",
            lambda: m.test_offline_main(
                args.mms_broken, args.mms2, args.x, args.y, args.definition, args.weight
            ),
            KeyError,
            heavy=True,
            bindings=libs,
        ),
        Case(
            "clean_main cleaned",
            lambda: m.clean_main(args.info),
            heavy=True,
            bindings={**libs, **transport(historian=good_rows)},
        ),
        Case(
            "clean_main fallback",
            lambda: m.clean_main(args.info),
            heavy=True,
            bindings={
                **libs,
                **transport(historian=json.dumps([[0, v] for v in PLANT["X1"][:4]]), cleaning="Service busy"),
            },
            fault=fault("cleaning", "not_json"),
        ),
        Case(
            "clean_main model not JSON",
            lambda: m.clean_main(args.info_bad_model),
            json.JSONDecodeError,
            heavy=True,
            bindings={**libs, **transport(historian=good_rows)},
        ),
        Case("clean_main not a mapping", lambda: m.clean_main(5), TypeError),
    ] + (
        []
        if light
        else [
            Case(
                BASELINE,
                lambda: reference_main(m, args.mms1, args.mms2, args.x, args.y, args.definition, args.weight),
                heavy=True,
            ),
        ]
    )


@contextlib.contextmanager
def case_environment(corvane, case, platform=None):
    """The case's rebindings (and platform fault) for the duration of its loop."""
    saved = {name: vars(corvane).pop(name) for name in case.unbind}
    if case.fault and platform is not None:
        platform.set_fault(*case.fault)
    try:
        with rebound(corvane, **case.bindings):
            yield
    finally:
        if platform is not None:
            platform.clear_faults()
        vars(corvane).update(saved)


@dataclasses.dataclass
class Growth:
    case: str
    calls: int
    blocks_before: int
    blocks_after: int
    rss_before_kib: int
    rss_after_kib: int
    traced_before: int = 0
    traced_after: int = 0
    seconds: float = 0.0

    @property
    def blocks_per_call(self):
        return (self.blocks_after - self.blocks_before) / self.calls


@contextlib.contextmanager
def _few_switches():
    # The block count is the whole process's: threads that earlier tests left in the same worker
    # (a cluster's event loop, a server) would allocate while the calls run and be charged to
    # them. With a long switch interval they run only where the calls wait.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


def measure(corvane, case, calls, warmup, platform=None, traced=None):
    """Blocks (and RSS, and tracemalloc's current size if `traced` is the module) before and after
    `calls` repetitions of `case`, once `warmup` calls have filled every cache."""

    def settled():
        if platform is not None:
            platform.clear_requests()  # the platform records every request it serves
        return settled_blocks()

    with case_environment(corvane, case, platform), _few_switches():
        for _ in range(warmup):
            case.once()
        before = settled()
        rss_before = rss_kib()
        traced_before = traced.get_traced_memory()[0] if traced else 0
        started = time.perf_counter()
        for _ in range(calls):
            case.once()
        seconds = time.perf_counter() - started
        after = settled()
        traced_after = traced.get_traced_memory()[0] if traced else 0
        return Growth(
            case.name, calls, before, after, rss_before, rss_kib(), traced_before, traced_after, seconds
        )


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def reference_main(corvane, mms1, mms2, x_data, origndata, filepath, weight):
    """The evaluation run written out in Python over the same libraries: what the libraries keep
    per call on their own, to set the module's figures against."""
    ns = vars(corvane)
    np_, json_, time_, tf = ns["np"], ns["json"], ns["time"], ns["tf"]
    mms_x, mms_y = ns["MinMaxScaler"](), ns["MinMaxScaler"]()
    for scaler, params in ((mms_x, mms1), (mms_y, mms2)):
        for name in ("data_max_", "data_min_", "data_range_", "min_", "scale_"):
            setattr(scaler, name, np_.array(params[name]))
    for i in range(len(weight)):
        weight[i] = np_.array(weight[i])
    normal_data = mms_x.transform(x_data)
    t1 = time_.time()
    try:
        filepath = json_.dumps(filepath)
        model = ns["model_from_json"](filepath)
        if isinstance(model, str):
            raise TypeError("built no model")
    except TypeError:
        model = ns["model_from_json"](json_.loads(filepath))
    model.set_weights(weight)
    t2 = time_.time()
    predict_data = model.predict(normal_data, batch_size=100, verbose=0)
    t3 = time_.time()
    y_normal = mms_y.transform(origndata)
    with tf.Graph().as_default(), tf.compat.v1.Session():
        backend = ns["backend"]
        spe = backend.sqrt(
            backend.mean(tf.keras.losses.mean_squared_error(predict_data, y_normal), axis=-1)
        ).eval()
        mse = tf.sqrt(tf.keras.losses.mean_squared_error(predict_data, y_normal)).eval()
    y_data = mms_y.inverse_transform(predict_data)
    error = y_data - origndata
    return {
        "reconData": y_data.T.tolist(),
        "errorData": error.T.tolist(),
        "SPE": spe,
        "mse": mse.tolist(),
        "x": x_data.tolist(),
        "time1": t2 - t1,
        "time2": t3 - t2,
    }
