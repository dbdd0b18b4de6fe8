"""Stand-ins and data for the acquisition tests: a recording `requests`, a pass-through `np`, a
recording evaluation run, a small plant for the simulated platform and a tiny fixed-weight
network with its model document."""

import json
import os
import struct

import pytest

from corvane_kit.platform import make_plant, running_platform
from long_calls import Response

START = "2026-01-05 00:00:00"
PERIOD_MS = 300_000
# Two pieces of four samples each at the cleaning service's fixed period.
PIECE_1 = "2026-01-05 00:00:00,2026-01-05 00:20:00"
PIECE_2 = "2026-01-05 01:00:00,2026-01-05 01:20:00"
TIME = PIECE_1 + ";" + PIECE_2

# Twenty-four five-minute samples (two hours) per point; values change at every sample so the
# cleaning service's frozen-run check never drops one.
PLANT = {
    "X1": [10.0 + i for i in range(24)],
    "X2": [50.0 - 1.5 * i for i in range(24)],
    "Y": [3.0 + 0.25 * i for i in range(24)],
    "Z": [(i % 5) * 0.75 for i in range(24)],
    "A&B #1 é": [100.0 + 2 * i for i in range(24)],
}


class RecordingRequests:
    """`requests` stand-in: records every get() and answers from `answer(url, kwargs)`."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def get(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return Response(self.answer(*args, **kwargs))

    @property
    def params(self):
        return [kwargs["params"] for _, kwargs in self.calls]


class RawArray:
    """`np.array` result that keeps the raw Python objects it was given."""

    def __init__(self, value):
        self.value = value

    @property
    def T(self):  # noqa: N802 (NumPy's name)
        return self

    def tolist(self):
        return self.value


class RawNumpy:
    array = RawArray


def fetch_raw(corvane, body):
    """The samples that get_history_value reads from one historian answer `body`, as raw objects."""
    corvane.requests = RecordingRequests(lambda *a, **k: body)
    corvane.np = RawNumpy
    _, everything = corvane.get_history_value("P", "s,e", 1, "")
    return everything.value[0]


def historian_reading(body):
    """What the historian answer means, read with the host's own tools."""
    import ast

    rows = ast.literal_eval(body.replace('"', "").replace("null", "0"))
    return [row[1] for row in rows]


class RecordingMain:
    """Stands in for the evaluation run: keeps its arguments, answers main's seven keys."""

    KEYS = ("reconData", "errorData", "SPE", "mse", "x", "time1", "time2")

    def __init__(self, fail_first=0):
        self.calls = []
        self.results = []
        self.fail_first = fail_first

    def __call__(self, *args):
        self.calls.append(args)
        if len(self.calls) <= self.fail_first:
            raise RuntimeError("evaluation failed on purpose")
        self.results.append({key: index for index, key in enumerate(self.KEYS)})
        return self.results[-1]


def scaler_record(lo, hi):
    lo, hi = list(map(float, lo)), list(map(float, hi))
    rng = [h - low for low, h in zip(lo, hi, strict=True)]
    return {
        "data_max_": hi,
        "data_min_": lo,
        "data_range_": rng,
        "min_": [-low / r for low, r in zip(lo, rng, strict=True)],
        "scale_": [1 / r for r in rng],
    }


def model_document(inputs, outputs, lo_in, hi_in, lo_out, hi_out, seed=7):
    """JSON text of a model document: a Dense network with `inputs` inputs, `outputs` outputs."""
    os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
    import numpy as np
    import tensorflow as tf

    tf.keras.utils.disable_interactive_logging()
    model = tf.keras.Sequential(
        [
            tf.keras.layers.Input(shape=(inputs,)),
            tf.keras.layers.Dense(3, activation="tanh"),
            tf.keras.layers.Dense(outputs),
        ]
    )
    rng = np.random.default_rng(seed)
    model.set_weights([rng.normal(scale=0.5, size=w.shape) for w in model.get_weights()])
    return json.dumps(
        {
            "weight": [w.tolist() for w in model.get_weights()],
            "filename": json.loads(model.to_json()),
            "mms1": scaler_record(lo_in, hi_in),
            "mms2": scaler_record(lo_out, hi_out),
        }
    )


def request(points, types, model, **overrides):
    """An evaluation request over `points`: no limits, no dead-zone clearing, condition 1."""
    n = len(points.split(","))
    info = {
        "type": types,
        "condition": "1",
        "time": TIME,
        "point": points,
        "dead": ",".join(["0"] * n),
        "limit": ",".join(["0"] * n),
        "uplow": ";".join(["0,1"] * n),
        "model": model,
        "interval": PERIOD_MS,
    }
    info.update(overrides)
    return {k: v for k, v in info.items() if v is not None}


# Shared by the acquisition and reliability suites: their conftests import these fixtures.
@pytest.fixture(scope="module")
def platform():
    with running_platform(make_plant(PLANT, START, PERIOD_MS)) as running:
        yield running


@pytest.fixture
def services(platform, deployment):
    """The running platform, fault-free, nothing recorded, as the deployment's services."""
    platform.clear_faults()
    platform.clear_requests()
    deployment._ULO_IP = platform.ulo_ip
    deployment._CLEAN_IP = platform.clean_ip
    yield platform
    platform.clear_faults()


def identical(a, b):
    """Same type and value at every level; floats bit for bit."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(identical(x, y) for x, y in zip(a, b, strict=True))
    if isinstance(a, dict):
        return (
            len(a) == len(b)
            and all(identical(x, y) for x, y in zip(a, b, strict=True))
            and all(identical(a[k], b[k]) for k in a)
        )
    if isinstance(a, (set, frozenset)):
        return a == b
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, complex):
        return identical(a.real, b.real) and identical(a.imag, b.imag)
    return a == b
