"""Constraint language over HTTP: truth values, precedence, point references and malformed texts."""

import pytest

from corvane_kit.platform import make_plant, running_platform
from platform_helpers import START, cleaning_get

ONE_ROW = [(START, "2026-01-05 00:05:00")]


@pytest.fixture(scope="module")
def one_row_platform():
    plant = make_plant({"A": [2.0], "B": [-3.0], "x": [1.0], "T-101.PV (degC)": [4.0], "Z": [0.0]})
    with running_platform(plant) as platform:
        yield platform


def holds(platform, constraint):
    r = cleaning_get(platform, [("A", False)], ONE_ROW, constraint)
    assert r.status_code == 200, r.text
    return len(r.json()["Times"]) == 1


@pytest.mark.parametrize(
    "constraint, expected",
    [
        ("1==1", True),
        ("1==2", False),
        ("()", True),
        ("1==1 and ()", True),
        ("1==2 and ()", False),
        ("", True),
        ("[A]>1", True),
        ("[A]>2", False),
        ("[A]>=2", True),
        ("[A]<2", False),
        ("[A]<=2", True),
        ("[A]==2.0", True),
        ("[A]!=2", False),
        ("[B]<-2", True),
        ("[B]>-5", True),
        ("x==1", True),
        ("[T-101.PV (degC)]==4", True),
        ("[A]>0 and [A]<10 and [B]>-5 and [B]<20  and (x==1)", True),
        ("1==1 and ([A]>=0.5)", True),
        # arithmetic precedence and left associativity
        ("[A]+[B]*2==-4", True),
        ("([A]+[B])*2==-2", True),
        ("2-1-1==0", True),
        ("8/4/2==1", True),
        ("-[B]==3", True),
        ("- -2==2", True),
        ("+2==2", True),
        ("-2*-3==6", True),
        ("[A]/4==0.5", True),
        # number forms
        ("2e1==20", True),
        ("1.5E-1==0.15", True),
        (".5==0.5", True),
        ("5.==5", True),
        # and binds tighter than or; not binds looser than comparison
        ("1==2 and 1==2 or 1==1", True),
        ("1==1 or 1==2 and 1==2", True),
        ("(1==1 or 1==2) and 1==2", False),
        ("not [A]>1", False),
        ("not [A]>1 or 1==1", True),
        ("not ([A]>1 or 1==1)", False),
        ("not not 1==1", True),
        ("NOT 1==2 AND 1==1", True),
        # a bare value is true when non-zero
        ("[A]", True),
        ("[Z]", False),
        ("[A]-2", False),
        ("true", True),
        ("false", False),
        # NaN from 0/0 is not true and compares unequal
        ("[Z]/[Z]", False),
        ("[Z]/[Z]==[Z]/[Z]", False),
        ("\t[A] >\n1\r", True),
    ],
)
def test_truth_values(one_row_platform, constraint, expected):
    assert holds(one_row_platform, constraint) is expected


@pytest.mark.parametrize(
    "constraint, position",
    [
        ("[A", 0),
        ("[]", 0),
        ("1 <", 3),
        ("(1==1", 5),
        ("1==1)", 4),
        ("1 2", 2),
        ("1<2<3", 3),
        ("1 $ 2", 2),
        ("and 1==1", 0),
        ("not", 3),
        ("1==1 and", 8),
        ("2e", 0),
        ("()()", 2),
        ("[A] = 2", 4),
        ("1 && 1", 2),
    ],
)
def test_malformed_constraints_name_the_position(one_row_platform, constraint, position):
    r = cleaning_get(one_row_platform, [("A", False)], ONE_ROW, constraint)
    assert r.status_code == 400
    assert f"position {position}" in r.text


def test_deep_nesting_is_refused_not_crashing(one_row_platform):
    r = cleaning_get(one_row_platform, [("A", False)], ONE_ROW, "(" * 5000 + "1" + ")" * 5000)
    assert r.status_code == 400
    long_chain = " and ".join(["[A]>1"] * 3000)
    assert holds(one_row_platform, long_chain)
