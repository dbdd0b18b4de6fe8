"""Repeated calls leave nothing behind: no block kept per call, no reference taken from the
caller's objects, and a failing start-up repeated in one process stays flat."""

import gc
import sys
from typing import ClassVar

import pytest

from leak_workload import Arguments, Case, cases, measure, refcounts, reference_main
from reliability_support import failed_import_blocks

CALLS = 500


@pytest.fixture(scope="module")
def arguments():
    # Everything alive now is moved out of the collector's sight, so the collections that every
    # count needs take milliseconds instead of walking TensorFlow's object graph.
    args = Arguments()
    gc.collect()
    gc.freeze()
    yield args
    gc.unfreeze()


def window_growth(corvane, case, calls=CALLS):
    """Block growth over `calls` calls, the smaller of two windows: an object kept per call shows
    in both, a cache that fills once only in the first."""
    first = measure(corvane, case, calls, warmup=100)
    second = measure(corvane, case, calls, warmup=0)
    return min(first.blocks_after - first.blocks_before, second.blocks_after - second.blocks_before)


def workload_ids():
    import Corvane

    return [c.name for c in cases(Corvane, None, light=True)]


# Under PYTHONMALLOC=malloc (the sanitizer run) the interpreter counts no blocks.
blocks_counted = pytest.mark.skipif(sys.getallocatedblocks() == 0, reason="this allocator counts no blocks")


def case_named(corvane, arguments, name):
    (case,) = [c for c in cases(corvane, arguments, light=True) if c.name == name]
    return case


@blocks_counted
@pytest.mark.parametrize("name", workload_ids())
def test_repeated_calls_keep_no_objects(corvane, arguments, name):
    growth = window_growth(corvane, case_named(corvane, arguments, name))
    # One object kept per call would add at least CALLS blocks. Threads that earlier tests left in
    # the same worker allocate meanwhile too (up to some 270 blocks seen on a loaded machine), so
    # the bound sits between that and CALLS.
    assert growth < CALLS * 4 // 5, f"{name}: {growth} blocks over {CALLS} calls"


@pytest.mark.parametrize("name", workload_ids())
def test_repeated_calls_take_no_references(corvane, arguments, name):
    case = case_named(corvane, arguments, name)
    counts = refcounts(arguments.tracked())
    measure(corvane, case, 100, warmup=0)
    assert refcounts(arguments.tracked()) == counts, f"{name}: a caller's object gained references"


class KeepingLimits:
    """Iterates like a list of texts but keeps one object per iteration: the leak to be caught."""

    kept: ClassVar[list[object]] = []

    def __iter__(self):
        self.kept.append(object())
        return iter(["1", "2"])


@blocks_counted
def test_the_check_sees_one_object_kept_per_call(corvane):
    limits = KeepingLimits()
    growth = window_growth(corvane, Case("kept", lambda: corvane.isnumber(limits)))
    KeepingLimits.kept.clear()
    assert growth >= CALLS


def test_failing_start_up_repeated_leaves_nothing(tmp_path):
    # Each attempt builds a module object, binds a dozen names in it and fails with a traceback
    # entry: none of that may survive. The block count also takes in the import system's own
    # caches, which fill over the first few hundred attempts, so its bound is generous.
    blocks = failed_import_blocks([1, 150, 300], tmp_path)
    assert blocks["modules left"] == 0 and blocks["frames left"] == 0, blocks
    assert blocks[300] - blocks[150] < 2 * 150, blocks


@blocks_counted
@pytest.mark.slow
def test_with_real_libraries_the_module_keeps_no_more_than_python_code(corvane, arguments):
    # TensorFlow and Keras keep a little per network built; the same run written in Python over
    # the same libraries shows how much, and the module may not add to it.
    a = arguments
    module = Case("module", lambda: corvane.main(a.mms1, a.mms2, a.x, a.y, a.definition, a.weight))
    python = Case("python", lambda: reference_main(corvane, a.mms1, a.mms2, a.x, a.y, a.definition, a.weight))
    excess = []
    for _ in range(2):
        module_growth = measure(corvane, module, 300, warmup=20).blocks_per_call
        python_growth = measure(corvane, python, 300, warmup=20).blocks_per_call
        excess.append(module_growth - python_growth)
    assert min(excess) < 0.75, excess
