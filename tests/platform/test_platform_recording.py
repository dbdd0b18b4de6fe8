"""Request recording: order, raw and decoded parameters (with awkward point names), headers, counts."""

import pytest
import requests

from corvane_kit.platform import make_plant, running_platform
from platform_helpers import START, TIMEOUT, cleaning_get, encode, historian_get

AWKWARD = ["P&Q #1 Ä°", "O'Brien", "back\\slash"]


@pytest.fixture
def awkward_platform():
    plant = make_plant({name: [1.0 + i, 2.0 + i] for i, name in enumerate(AWKWARD)})
    with running_platform(plant) as platform:
        yield platform


def test_historian_query_is_recorded_raw_and_decoded(awkward_platform):
    r = historian_get(awkward_platform, AWKWARD[0], end="2026-01-05 00:10:00")
    assert r.json()[0][1] == 1.0  # the decoded name found the point
    rec = awkward_platform.requests[-1]
    assert rec.service == "historian" and rec.method == "GET"
    assert rec.path == "/ulowebapi/ulotime/GetSamplingValueArrayFloat"
    assert "P%26Q" in rec.query and "%231" in rec.query and "%C3%84%C2%B0" in rec.query
    assert rec.params_dict["ItemName"] == AWKWARD[0]
    assert [k for k, _ in rec.params] == ["ItemName", "StartingTime", "TerminalTime"]
    assert rec.headers["Content-Type"] == "application/json;charset=utf-8"


def test_cleaning_query_round_trips_every_parameter_in_order(awkward_platform):
    constraint = "[P&Q #1 Ä°]>0 and [O'Brien]>=2 and ([back\\slash]<5)"
    r = cleaning_get(
        awkward_platform, [(n, False) for n in AWKWARD], [(START, "2026-01-05 00:10:00")], constraint
    )
    assert r.status_code == 200, r.text
    assert r.json()["ClearData"] == [[1.0, 2.0], [2.0, 3.0], [3.0, 4.0]]
    rec = awkward_platform.requests[-1]
    items = str([{"ItemName": n, "ClearDeadZone": "false"} for n in AWKWARD])
    assert '"O\'Brien"' in items and "\\\\" in items  # the reprs use both quote forms and escapes
    assert rec.params_dict["ItemsInfo"] == items
    assert rec.params_dict["Constraint"] == constraint
    assert rec.query.split("&")[0] == "ItemsInfo=" + encode(items)
    assert [k for k, _ in rec.params] == [
        "ItemsInfo",
        "SamplingTimePeriods",
        "Constraint",
        "SamplingPeriod",
        "DCount",
    ]


def test_requests_are_kept_in_order_counted_and_clearable(small_platform):
    historian_get(small_platform, "A")
    cleaning_get(small_platform, [("A", False)], [(START, "2026-01-05 00:10:00")])
    historian_get(small_platform, "Nope")  # failed requests are recorded too
    requests.get(small_platform.cleaning_url.replace("Cleaning", "Other"), timeout=TIMEOUT)
    assert [r.service for r in small_platform.requests] == ["historian", "cleaning", "historian", "cleaning"]
    assert small_platform.request_counts() == {"historian": 2, "cleaning": 2}
    small_platform.clear_requests()
    assert small_platform.requests == [] and small_platform.request_count() == 0
    historian_get(small_platform, "A")
    assert small_platform.request_count("historian") == 1 and small_platform.request_count("cleaning") == 0


def test_a_long_served_platform_keeps_the_latest_requests_and_counts_them_all():
    with running_platform(make_plant({"A": [1.0, 2.0]}), recorded=3) as platform:
        for name in ("A", "B", "A", "C", "A"):
            historian_get(platform, name)
        assert [r.params_dict["ItemName"] for r in platform.requests] == ["A", "C", "A"]
        assert platform.request_count() == platform.request_count("historian") == 5


def test_repeated_parameters_keep_all_pairs_and_the_first_wins(small_platform):
    url = (
        small_platform.historian_url + "?ItemName=A&ItemName=B&StartingTime=2026-01-05+00:00:00"
        "&TerminalTime=2026-01-05+00:05:00"
    )
    assert requests.get(url, timeout=TIMEOUT).json()[0][1] == 1.0
    rec = small_platform.requests[-1]
    assert rec.params[:2] == (("ItemName", "A"), ("ItemName", "B"))
    assert rec.params_dict["ItemName"] == "A"
