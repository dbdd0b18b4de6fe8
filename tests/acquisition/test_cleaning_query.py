"""The cleaning path's one request: items with their dead-zone option, time pieces, the constraint
built from the limits and the condition, the fixed sampling period, all inside the address."""

import json
from urllib.parse import quote, unquote

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from acquisition_support import PIECE_1, PIECE_2, TIME, RecordingRequests, request

CLEANING_PATH = "/ulowebapi/ulotime/GetCleaningData"
PARAMETERS = ["ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount"]


def cleaning_stand_in(clear_data):
    """`requests` stand-in: the cleaning service answers `clear_data`; the historian no rows."""

    def answer(url, **kwargs):
        return json.dumps({"ClearData": clear_data}) if CLEANING_PATH in url else "[]"

    return RecordingRequests(answer)


def query_of(url):
    """The decoded query parameters of an address, in order."""
    _, _, query = url.partition("?")
    return [(k, unquote(v)) for k, v in (pair.split("=", 1) for pair in query.split("&"))]


def test_address_is_composed_exactly(corvane, deployment, recording_main, any_model):
    deployment._CLEAN_IP = "127.0.0.3:8123"
    fake = cleaning_stand_in([[1, 2], [3, 4]])
    corvane.requests = fake
    info = request(
        "A,B",
        "0,1",
        any_model,
        dead="1,0",
        limit="1,1",
        uplow="0,10;5,20",
        condition="x=1",
        time="s1,e1;s2,e2,extra",
    )
    assert corvane.clean_main(info)["CleanOrNot"] is True
    items = "[{'ItemName': 'A', 'ClearDeadZone': 'true'}, {'ItemName': 'B', 'ClearDeadZone': 'false'}]"
    periods = "[{'StartingTime': 's1', 'TerminalTime': 'e1'}, {'StartingTime': 's2', 'TerminalTime': 'e2'}]"
    constraint = "[A]>0 and [A]<10 and [B]>5 and [B]<20  and (x==1)"
    url = (
        "http://127.0.0.3:8123"
        + CLEANING_PATH
        + "?ItemsInfo="
        + quote(items, safe="")
        + "&SamplingTimePeriods="
        + quote(periods, safe="")
        + "&Constraint="
        + quote(constraint, safe="")
        + "&SamplingPeriod=300000&DCount=6"
    )
    assert fake.calls == [((url,), {})]


@pytest.mark.parametrize(
    "limit, uplow, condition, constraint",
    [
        ("0,0", "0,1;0,1", "[X1]>0", "1==1 and ([X1]>0)"),
        ("1,0", "0,100;unread", "[Y]>0", "[X1]>0 and [X1]<100  and ([Y]>0)"),
        ("1,0", "-5,5;", "1", "[X1]>-5 and [X1]<5  and (1)"),
        ("1,0", "0.5,10;", "1", "1==1 and (1)"),
        ("1,1", "0.5,10;1,50", "1", "[Y]>1 and [Y]<50  and (1)"),
        ("1,1", "0,10;5,20", "[X1]=[X1]", "[X1]>0 and [X1]<10 and [Y]>5 and [Y]<20  and ([X1]==[X1])"),
        ("1,0", "1,2,3;", "1", "[X1]>1 and [X1]<2  and (1)"),
        ("1,0", "1,2,x;", "1", "1==1 and (1)"),
        (" 1,true", "", "1", "1==1 and (1)"),
        ("0,0", "", "", "1==1 and ()"),
        ("0,0", "", "[X1]>=1 or [Y]<=2", "1==1 and ([X1]>=1 or [Y]<=2)"),
        ("0,0", "", "[X1]==[X1]", "1==1 and ([X1]====[X1])"),
        ("0,0", "", "[X1]>0\nand\n[Y]>0", "1==1 and ([X1]>0 and [Y]>0)"),
        ("0,0", "", "[X1]>0\r\nand [Y]>0", "1==1 and ([X1]>0\r and [Y]>0)"),
    ],
)
def test_constraint_reaches_the_service(
    corvane, services, recording_main, any_model, limit, uplow, condition, constraint
):
    info = request("X1,Y", "0,1", any_model, limit=limit, uplow=uplow, condition=condition)
    corvane.clean_main(info)
    sent = services.requests[0]
    assert sent.service == "cleaning" and sent.path == CLEANING_PATH
    assert [k for k, _ in sent.params] == PARAMETERS
    params = sent.params_dict
    assert params["Constraint"] == constraint
    assert params["SamplingPeriod"] == "300000" and params["DCount"] == "6"


def test_awkward_point_names_reach_the_service_whole(corvane, services, recording_main, any_model):
    info = request("A&B #1 é,Y", "0,1", any_model, dead="0,1", limit="1,0", uplow="0,1000;", interval=12345)
    result = corvane.clean_main(info)
    assert result["CleanOrNot"] is True
    assert services.request_counts() == {"historian": 0, "cleaning": 1}
    params = services.requests[0].params
    assert [k for k, _ in params] == PARAMETERS
    assert dict(params) == {
        "ItemsInfo": "[{'ItemName': 'A&B #1 é', 'ClearDeadZone': 'false'}, "
        "{'ItemName': 'Y', 'ClearDeadZone': 'true'}]",
        "SamplingTimePeriods": str(
            [
                dict(zip(("StartingTime", "TerminalTime"), p.split(","), strict=True))
                for p in (PIECE_1, PIECE_2)
            ]
        ),
        "Constraint": "[A&B #1 é]>0 and [A&B #1 é]<1000  and (1)",
        "SamplingPeriod": "300000",
        "DCount": "6",
    }


@pytest.mark.parametrize(
    "flags, cleared",
    [
        ("1,0,1", ["true", "false", "true"]),
        (" 1,true,1 ", ["false", "false", "false"]),
        ("0,1,1,1,extra", ["false", "true", "true"]),
    ],
)
def test_dead_zone_flag_is_compared_whole(corvane, recording_main, any_model, flags, cleared):
    fake = cleaning_stand_in([[1], [2], [3]])
    corvane.requests = fake
    corvane.clean_main(request("P,Q,R", "0,0,1", any_model, dead=flags))
    items = dict(query_of(fake.calls[0][0][0]))["ItemsInfo"]
    assert items == str([{"ItemName": n, "ClearDeadZone": c} for n, c in zip("PQR", cleared, strict=True)])


point_names = st.text(
    alphabet=st.characters(blacklist_categories=("Cs",), blacklist_characters=","), max_size=6
)
FUZZ = dict(deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@settings(max_examples=120, **FUZZ)
@given(names=st.lists(point_names, min_size=1, max_size=3))
def test_item_text_is_the_hosts_str_percent_encoded(corvane, any_model, names):
    corvane.main = lambda *args: {}
    fake = cleaning_stand_in([[0.0] for _ in names])
    corvane.requests = fake
    n = len(names)
    corvane.clean_main(
        request(
            ",".join(names),
            ",".join(["1"] * n),
            any_model,
            limit=",".join(["1"] * n),
            uplow=";".join(["-1,1"] * n),
        )
    )
    url = fake.calls[0][0][0]
    items = str([{"ItemName": name, "ClearDeadZone": "false"} for name in names])
    assert url.split("?ItemsInfo=")[1].split("&")[0] == quote(items, safe="")
    constraint = "".join(f"[{name}]>-1 and [{name}]<1 and " for name in names)[:-4] + " and (1)"
    sent_constraint = url.split("&Constraint=")[1].split("&")[0]
    assert sent_constraint == quote(constraint.replace("\n", " "), safe="")


def test_limit_check_is_looked_up_and_asked_per_limited_point(corvane, recording_main, any_model):
    asked = []

    def lenient(limits):
        asked.append(limits)
        return True

    corvane.isnumber = lenient
    fake = cleaning_stand_in([[1], [2], [3]])
    corvane.requests = fake
    corvane.clean_main(request("P,Q,R", "0,0,1", any_model, limit="1,0,1", uplow="0.5,x;unread;a,b,c"))
    assert asked == [["0.5", "x"], ["a", "b", "c"]]
    constraint = dict(query_of(fake.calls[0][0][0]))["Constraint"]
    assert constraint == "[P]>0.5 and [P]<x and [R]>a and [R]<b  and (1)"


@pytest.mark.parametrize(
    "clear_data, sample_data",
    [
        ([[1, 2.5], [3, 4]], [[1.0, 2.5], [3.0, 4.0]]),
        ([[1, 2], [3, 4]], [[1, 2], [3, 4]]),
    ],
)
def test_answer_rows_become_the_point_rows(corvane, recording_main, any_model, clear_data, sample_data):
    corvane.requests = cleaning_stand_in(clear_data)
    result = corvane.clean_main(request("P,Q", "0,1", any_model))
    assert result["sampleData"] == sample_data
    assert [type(v) for row in result["sampleData"] for v in row] == [
        type(v) for row in sample_data for v in row
    ]


def test_answer_in_another_iterable_form(corvane, recording_main, any_model):
    # "ClearData" is iterated into a new list: an object maps to its keys.
    corvane.requests = RecordingRequests(lambda url, **k: '{"ClearData": {"7": 1, "8": 2}}')
    result = corvane.clean_main(request("P,Q", "2,2", any_model))
    assert result["sampleData"] == ["7", "8"] and result["CleanOrNot"] is True


def test_time_pieces_come_from_the_time_entry(corvane, services, recording_main, any_model):
    corvane.clean_main(request("X1", "0", any_model, time=TIME + ";" + PIECE_1))
    periods = services.requests[0].params_dict["SamplingTimePeriods"]
    assert periods == str(
        [
            {"StartingTime": s, "TerminalTime": e}
            for s, e in (p.split(",") for p in (PIECE_1, PIECE_2, PIECE_1))
        ]
    )
