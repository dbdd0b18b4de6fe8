"""The function table: function objects, argument binding and its exact messages."""

import inspect
import traceback

import Corvane

import pytest

TABLE = {
    "get_history_value": ["points", "time1", "interval", "typedata"],
    "rmse": ["y_true", "y_pred"],
    "main": ["mms1", "mms2", "x_data", "origndata", "filepath", "weight"],
    "test_offline_main": ["mms1", "mms2", "x_data", "output_data", "filepath", "weight"],
    "isnumber": ["limits"],
    "clean_main": ["info"],
}


@pytest.mark.parametrize("name, params", TABLE.items())
def test_function_objects(name, params):
    f = getattr(Corvane, name)
    assert f.__name__ == name
    assert f.__module__ == "Corvane"
    assert f.__doc__ is None
    sig = inspect.signature(f)
    assert list(sig.parameters) == params
    kind = inspect.Parameter.POSITIONAL_ONLY if len(params) == 1 else inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(p.kind is kind and p.default is p.empty for p in sig.parameters.values())


def n_given(name, n):
    return f"{name}() takes exactly {len(TABLE[name])} positional arguments ({n} given)"


MULTI = [n for n, p in TABLE.items() if len(p) > 1]


def bind_cases():
    for name in MULTI:
        params = TABLE[name]
        k = len(params)
        yield name, tuple(range(k - 1)), {}, n_given(name, k - 1)
        yield name, tuple(range(k + 1)), {}, n_given(name, k + 1)
        yield name, (), {}, n_given(name, 0)
        # A missing parameter is reported before a stray keyword.
        yield name, tuple(range(k - 1)), {"bogus": 1}, n_given(name, k - 1)
        # Keywords skipping the first parameter: the count is of those before the gap.
        yield name, (), {p: 1 for p in params[1:]}, n_given(name, 0)
        yield (
            name,
            tuple(range(k)),
            {params[0]: 1},
            f"{name}() got multiple values for keyword argument '{params[0]}'",
        )
        yield name, tuple(range(k)), {"bogus": 1}, f"{name}() got an unexpected keyword argument 'bogus'"
        yield name, tuple(range(k)), {1: 2}, f"{name}() keywords must be strings"
        # The first offending keyword in call order is the one reported.
        yield (
            name,
            tuple(range(k)),
            {"zz": 1, params[-1]: 2},
            f"{name}() got an unexpected keyword argument 'zz'",
        )
    for name in ("isnumber", "clean_main"):
        yield name, (), {TABLE[name][0]: 1}, f"{name}() takes no keyword arguments"
        yield name, (1,), {"x": 1}, f"{name}() takes no keyword arguments"
        yield name, (), {}, f"{name}() takes exactly one argument (0 given)"
        yield name, (1, 2), {}, f"{name}() takes exactly one argument (2 given)"


@pytest.mark.parametrize("name, args, kwargs, message", list(bind_cases()))
def test_argument_errors(name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(Corvane, name)(*args, **kwargs)
    assert str(info.value) == message
    # Argument errors carry the function's traceback entry too.
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1] == f"Corvane.{name}"


def test_keywords_bind_by_name_in_any_order(corvane):
    seen = []

    class FakeBackend:
        @staticmethod
        def sqrt(m):
            return m

        @staticmethod
        def mean(e, axis):
            return e

    class FakeLosses:
        @staticmethod
        def mean_squared_error(a, b):
            seen.append((a, b))
            return (a, b)

    class FakeTF:
        class keras:  # noqa: N801 (stands in for tf.keras)
            losses = FakeLosses

    corvane.backend = FakeBackend
    corvane.tf = FakeTF
    assert Corvane.rmse(y_pred="p", y_true="t") == ("t", "p")
    assert Corvane.rmse("t", y_pred="p") == ("t", "p")
    assert seen == [("t", "p"), ("t", "p")]
