"""isnumber: every text a whole number in digits once its minus signs are gone; the first text
that is not ends the check."""

import traceback

import Corvane

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st


@pytest.mark.parametrize(
    "limits, expected",
    [
        (["10", "200"], True),
        (["-5", "5"], True),
        (["5-", "1-2"], True),
        (("0", "-0"), True),
        ([], True),
        (["0.5", "10"], False),
        (["+5"], False),
        (["5 "], False),
        (["1", ""], False),
        (["-"], False),
        ("123", True),
        ("12-3", False),
        ("1.5", False),
        (["\u00b2", "\u0663"], True),
        (["1,5"], False),
        (iter(["7", "8"]), True),
        ({"5": 1, "x": 2}, False),
    ],
)
def test_answers(limits, expected):
    assert Corvane.isnumber(limits) is expected


def test_stops_at_the_first_failing_item():
    looked_at = []

    def items():
        for item in ["1", "x", "2"]:
            looked_at.append(item)
            yield item

    assert Corvane.isnumber(items()) is False
    assert looked_at == ["1", "x"]
    assert Corvane.isnumber(["0.5", 5]) is False


class CountingText(str):
    def replace(self, old, new):
        self.calls = getattr(self, "calls", 0) + 1
        return str.replace(self, old, new)


def test_minus_signs_are_removed_from_a_copy_by_the_items_own_method():
    item = CountingText("-4")
    limits = [item]
    assert Corvane.isnumber(limits) is True
    assert item.calls == 1 and limits == ["-4"]


@pytest.mark.parametrize(
    "limits, error, message",
    [
        ([5, "0.5"], AttributeError, "'int' object has no attribute 'replace'"),
        (["1", None], AttributeError, "'NoneType' object has no attribute 'replace'"),
        ([b"-1"], TypeError, "a bytes-like object is required, not 'str'"),
        (7, TypeError, "'int' object is not iterable"),
        (None, TypeError, "'NoneType' object is not iterable"),
    ],
)
def test_failures_are_the_hosts(limits, error, message):
    with pytest.raises(error) as info:
        Corvane.isnumber(limits)
    assert str(info.value) == message
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "Corvane.isnumber"


@settings(max_examples=300, deadline=None)
@given(
    st.lists(
        st.text(
            alphabet=st.one_of(st.sampled_from("0123456789--\u00b2\u0663\u2155. +"), st.characters()),
            max_size=4,
        ),
        max_size=3,
    )
)
def test_agrees_with_the_hosts_digit_test(texts):
    assert Corvane.isnumber(texts) is all(t.replace("-", "").isdigit() for t in texts)
