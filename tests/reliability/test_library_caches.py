"""Names the module looks up on library objects are the same objects from call to call, so a
library that caches lookups by name object (TensorFlow's tf.compat.v1 wrapper) stays bounded."""

import pytest

from leak_workload import Arguments
from reliability_support import LIGHT_LIBRARIES, LIGHT_TF, rebound


class NameKeepingModule:
    """Stands in for tf.compat.v1: keeps every name object it is asked for, as TensorFlow's module
    wrapper does in its lookup cache."""

    def __init__(self, target):
        object.__setattr__(self, "asked", [])
        object.__setattr__(self, "target", target)

    def __getattribute__(self, name):
        if name in ("asked", "target"):
            return object.__getattribute__(self, name)
        object.__getattribute__(self, "asked").append(name)
        return getattr(object.__getattribute__(self, "target"), name)


class Compat:
    def __init__(self, v1):
        self.v1 = v1


@pytest.fixture(scope="module")
def arguments():
    return Arguments()


@pytest.mark.parametrize("function", ["main", "test_offline_main"])
def test_session_is_looked_up_by_one_name_object(corvane, arguments, function):
    v1 = NameKeepingModule(LIGHT_TF.compat.v1)
    tf = type(LIGHT_TF)(**{**vars(LIGHT_TF), "compat": Compat(v1)})
    a = arguments
    with rebound(corvane, **{**LIGHT_LIBRARIES, "tf": tf}):
        for _ in range(3):
            getattr(corvane, function)(a.mms1, a.mms2, a.x, a.y, a.definition, a.weight)
    assert v1.asked == ["Session"] * 3
    # One object for all calls: a new text object per call would pile up in such a cache.
    assert len({id(name) for name in v1.asked}) == 1
