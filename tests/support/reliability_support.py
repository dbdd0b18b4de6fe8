"""Shared pieces of the reliability checks and their long-running scripts: rebinding names in the
module, deep snapshots of caller data, memory figures, light stand-ins for the numeric libraries
and the import-failure probe."""

import contextlib
import copy
import gc
import json
import os
import subprocess
import sys
import textwrap

import numpy as np

_MISSING = object()


@contextlib.contextmanager
def rebound(module, **names):
    """Binds `names` in `module`'s namespace for the block; the previous bindings come back after."""
    namespace = vars(module)
    saved = {name: namespace.get(name, _MISSING) for name in names}
    namespace.update(names)
    try:
        yield module
    finally:
        for name, value in saved.items():
            if value is _MISSING:
                namespace.pop(name, None)
            else:
                namespace[name] = value


# -- caller data ----------------------------------------------------------------------------------


def snapshot(value):
    return copy.deepcopy(value)


def same_content(a, b, arrays_equal_lists=False):
    """Equal at every level, arrays by shape, dtype and values; with `arrays_equal_lists` an array
    also equals the nested list it was made from (the weight conversion's one allowed change)."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if arrays_equal_lists:
            a_arr, b_arr = np.asarray(a), np.asarray(b)
            return a_arr.shape == b_arr.shape and np.array_equal(a_arr, b_arr, equal_nan=True)
        return (
            type(a) is type(b)
            and a.shape == b.shape
            and a.dtype == b.dtype
            and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
        )
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_content(a[k], b[k], arrays_equal_lists) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(
            same_content(x, y, arrays_equal_lists) for x, y in zip(a, b, strict=True)
        )
    if isinstance(a, float) and a != a:
        return b != b
    return a == b


# -- memory figures -------------------------------------------------------------------------------


def rss_kib():
    """Resident set size of this process."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def settled_blocks():
    """Allocated interpreter blocks once garbage collection has run to a fixed point."""
    gc.collect()
    gc.collect()  # what the first pass's finalizers released
    return sys.getallocatedblocks()


# -- light stand-ins for the numeric libraries ---------------------------------------------------
# With these bound, every step of the module's own code still runs, but no TensorFlow or
# scikit-learn state grows underneath it, so a single object kept per call shows in the counts.


class Tensor:
    def __init__(self, value):
        self.value = np.asarray(value)

    def eval(self):
        return self.value[()] if self.value.ndim == 0 else self.value


def _mean_squared_error(y_true, y_pred):
    diff = np.asarray(y_true, float) - np.asarray(y_pred, float)
    return Tensor(np.mean(diff * diff, axis=-1))


class _Namespace:
    def __init__(self, **members):
        self.__dict__.update(members)


class _Session:
    def __enter__(self):
        return self

    def __exit__(self, *failure):
        return None


class _Graph:
    def as_default(self):
        return contextlib.nullcontext()


LIGHT_BACKEND = _Namespace(
    sqrt=lambda t: Tensor(np.sqrt(t.value)), mean=lambda t, axis=-1: Tensor(np.mean(t.value, axis=axis))
)
LIGHT_TF = _Namespace(
    Graph=_Graph,
    sqrt=LIGHT_BACKEND.sqrt,
    compat=_Namespace(v1=_Namespace(Session=_Session)),
    keras=_Namespace(losses=_Namespace(mean_squared_error=_mean_squared_error)),
)


class LightScaler:
    """MinMaxScaler's transforms over the five assigned attributes; fit_transform by column range."""

    def transform(self, x):
        return np.asarray(x, float) * self.scale_ + self.min_

    def inverse_transform(self, y):
        return (np.asarray(y, float) - self.min_) / self.scale_

    def fit_transform(self, x):
        x = np.asarray(x, float)
        lo, hi = x.min(axis=0), x.max(axis=0)
        return (x - lo) / np.where(hi > lo, hi - lo, 1.0)


class LightModel:
    """A two-layer tanh network as Network in the evaluation tests builds it."""

    def __init__(self, definition):
        if not isinstance(definition, dict):
            raise TypeError("definition must decode to a mapping")
        self.weights = None

    def set_weights(self, weights):
        if len(weights) != 4:
            raise ValueError(f"expected 4 weight arrays, got {len(weights)}")
        self.weights = list(weights)

    def predict(self, x, batch_size, verbose):
        w1, b1, w2, b2 = self.weights
        return np.tanh(np.asarray(x) @ w1 + b1) @ w2 + b2


def light_model_from_json(text):
    return LightModel(json.loads(text))


LIGHT_LIBRARIES = {
    "tf": LIGHT_TF,
    "backend": LIGHT_BACKEND,
    "MinMaxScaler": LightScaler,
    "model_from_json": light_model_from_json,
}


# -- start-up that fails ---------------------------------------------------------------------------

IMPORT_PROBE = textwrap.dedent("""
    import gc, json, sys
    checkpoints = {checkpoints}
    counts = {{}}
    for attempt in range(1, max(checkpoints) + 1):
        try:
            import Corvane
        except ModuleNotFoundError as error:
            assert error.name == "Lutrine", error
            del error
        else:
            raise SystemExit("import succeeded without Lutrine")
        assert "Corvane" not in sys.modules
        if attempt in checkpoints:
            gc.collect()
            gc.collect()
            counts[attempt] = sys.getallocatedblocks()
    # What a failed start-up could leave: its module object, or the frame of its traceback entry.
    counts["modules left"] = sum(1 for o in gc.get_objects()
                                 if type(o) is type(sys) and o.__name__ == "Corvane")
    counts["frames left"] = sum(1 for o in gc.get_objects()
                                if type(o).__name__ == "frame" and o.f_code.co_name == "init Corvane")
    print(json.dumps(counts))
""")


def failed_import_blocks(checkpoints, folder):
    """Allocated blocks after the attempts numbered in `checkpoints`, of failing imports of the
    module repeated in one fresh process whose deployment has `config` but no `Lutrine`."""
    (folder / "config.py").write_text("_ULO_IP = '127.0.0.1'\n_CLEAN_IP = '127.0.0.1:1'\n")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TF_USE_LEGACY_KERAS")}
    env["PYTHONPATH"] = str(folder)
    env["TF_CPP_MIN_LOG_LEVEL"] = "3"
    script = IMPORT_PROBE.format(checkpoints=sorted(set(checkpoints)))
    done = subprocess.run(
        [sys.executable, "-c", script], env=env, cwd=folder, capture_output=True, text=True, timeout=300
    )
    if done.returncode != 0:
        raise RuntimeError(f"import probe failed:\n{done.stdout}\n{done.stderr}")
    counts = json.loads(done.stdout.strip().splitlines()[-1])
    return {int(k) if k.isdigit() else k: v for k, v in counts.items()}
