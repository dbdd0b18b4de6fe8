"""Names are looked up in the module namespace at the moment of use, then among the builtins."""

import traceback

import Corvane

import numpy as np
import pytest


def test_rebinding_a_library_changes_the_next_call(corvane):
    calls = []

    class Backend:
        def sqrt(self, m):
            calls.append("sqrt")
            return "rebound"

        def mean(self, e, axis):
            calls.append(("mean", axis))
            return e

    corvane.backend = Backend()
    assert Corvane.rmse(np.ones((2, 2)), np.zeros((2, 2))) == "rebound"
    assert calls == [("mean", -1), "sqrt"]


def test_missing_name_raises_name_error(corvane):
    del corvane.backend
    with pytest.raises(NameError) as info:
        Corvane.rmse(np.ones((2, 2)), np.zeros((2, 2)))
    assert str(info.value) == "name 'backend' is not defined"
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "Corvane.rmse"


def test_builtins_serve_when_the_module_lacks_the_name(corvane, monkeypatch):
    import builtins

    class Backend:
        sqrt = staticmethod(lambda m: ("from builtins", m))
        mean = staticmethod(lambda e, axis: "m")

    del corvane.backend
    monkeypatch.setattr(builtins, "backend", Backend, raising=False)
    assert Corvane.rmse(np.ones((1, 1)), np.ones((1, 1))) == ("from builtins", "m")


def test_failures_keep_type_and_message_and_gain_one_entry():
    with pytest.raises(Exception) as info:
        Corvane.rmse(np.ones((2, 3)), np.ones((4, 5)))
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert names.count("Corvane.rmse") == 1
    # The library's own exception, not one of the module's.
    assert type(info.value).__module__.startswith("tensorflow")
