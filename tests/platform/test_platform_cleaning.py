"""Cleaning service: aligned ClearData, missing values, constraints, frozen values, pieces and errors."""

import pytest

from platform_helpers import SMALL, SMALL_END, START, at, cleaning_get

WHOLE = [(START, SMALL_END)]
ALL_BUT_8 = [0, 1, 2, 3, 4, 5, 6, 7, 9]


@pytest.mark.parametrize(
    "items, constraint, dcount, pieces, period, kept",
    [
        # no filtering beyond the missing A at row 8
        ([("A", False), ("B", False)], "1==1 and ()", "6", WHOLE, "300000", ALL_BUT_8),
        ([("A", False), ("B", False)], "[A]>2 and [B]<5", "6", WHOLE, "300000", [7, 9]),
        # A holds 3 for four rows (2..5): frozen for DCount 4, not for 5
        ([("A", True), ("B", False)], "1==1", "4", WHOLE, "300000", [0, 1, 6, 7, 9]),
        ([("A", True), ("B", False)], "1==1", "5", WHOLE, "300000", ALL_BUT_8),
        # dead zone only where asked: B's seven repeats stay when B is not flagged
        ([("A", False), ("B", False)], "1==1", "4", WHOLE, "300000", ALL_BUT_8),
        # B holds 5 for seven rows: frozen for the default DCount 6
        ([("B", True)], "1==1", "6", WHOLE, "300000", [7, 8, 9]),
        ([("B", True)], "1==1", "abc", WHOLE, "300000", [7, 8, 9]),
        ([("B", True)], "1==1", "1", WHOLE, "300000", [7, 8, 9]),
        ([("B", True)], "1==1", None, WHOLE, "300000", [7, 8, 9]),
        ([("B", True)], "1==1", "8", WHOLE, "300000", list(range(10))),
        # C wobbles within its dead band 0.1 for rows 0..3
        ([("C", True)], "1==1", "4", WHOLE, "300000", [4, 5, 6, 7, 8, 9]),
        ([("C", True)], "1==1", "5", WHOLE, "300000", list(range(10))),
        # runs do not span pieces: B's seven repeats split 3 + 4
        (
            [("B", True)],
            "1==1",
            "6",
            [(START, "2026-01-05 00:15:00"), ("2026-01-05 00:15:00", SMALL_END)],
            "300000",
            list(range(10)),
        ),
        # a constraint may read a point not in ItemsInfo; its missing row 6 drops the instant
        ([("A", False)], "[D]==1", "6", WHOLE, "300000", [1, 3, 5, 7, 9]),
        ([("A", False)], "not [D]==1", "6", WHOLE, "300000", [0, 2, 4]),
        # pieces keep the request order; instants outside the series are missing
        (
            [("A", False)],
            "()",
            "6",
            [("2026-01-05 00:25:00", "2026-01-05 00:35:00"), (START, "2026-01-05 00:10:00")],
            "300000",
            [5, 6, 0, 1],
        ),
        ([("A", False)], "()", "6", [("2026-01-05 00:45:00", "2026-01-05 01:00:00")], "300000", [9]),
        # SamplingPeriod is honoured; missing means five minutes
        ([("A", False), ("B", False)], "()", "6", WHOLE, "600000", [0, 2, 4, 6]),
        ([("A", False)], "()", "6", [(START, "2026-01-05 00:15:00")], None, [0, 1, 2]),
    ],
)
def test_kept_instants_and_aligned_rows(small_platform, items, constraint, dcount, pieces, period, kept):
    r = cleaning_get(small_platform, items, pieces, constraint, period=period, dcount=dcount)
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["Times"] == [at(i) for i in kept]
    assert body["ClearData"] == [[float(SMALL[name][i]) for i in kept] for name, _ in items]
    assert body["ItemNames"] == [name for name, _ in items]


def test_rows_follow_items_order_even_with_repeats(small_platform):
    items = [("B", False), ("A", False), ("B", False)]
    body = cleaning_get(small_platform, items, [(START, "2026-01-05 00:10:00")]).json()
    assert body["ClearData"] == [[5.0, 5.0], [1.0, 2.0], [5.0, 5.0]]


def test_quote_forms_of_python_reprs_are_read(small_platform):
    # double-quoted strings and escapes, as Python writes them for other texts
    items = "[{\"ItemName\": \"A\", 'ClearDeadZone': 'false'}, {'ItemName': '\\x42'}]"
    r = cleaning_get(small_platform, [], WHOLE, raw={"ItemsInfo": items})
    assert r.json()["ItemNames"] == ["A", "B"]


@pytest.mark.parametrize(
    "raw, fragment",
    [
        ({"ItemsInfo": None}, "ItemsInfo"),
        ({"ItemsInfo": "not a literal"}, "ItemsInfo"),
        ({"ItemsInfo": "{'ItemName': 'A'}"}, "list"),
        ({"ItemsInfo": "[{'ClearDeadZone': 'true'}]"}, "ItemName"),
        ({"ItemsInfo": "[{'ItemName': 1}]"}, "string"),
        ({"ItemsInfo": "[]"}, "ItemsInfo"),
        ({"ItemsInfo": "[{'ItemName': 'Nope'}]"}, "Nope"),
        ({"ItemsInfo": "__import__('os').getcwd()"}, "ItemsInfo"),
        (
            {"SamplingTimePeriods": "[{'StartingTime': '2026-01-05', 'TerminalTime': '2026-01-06'}]"},
            "2026-01-05",
        ),
        ({"SamplingTimePeriods": "[{'StartingTime': '2026-01-05 00:00:00'}]"}, "TerminalTime"),
        ({"SamplingTimePeriods": "'2026-01-05 00:00:00'"}, "SamplingTimePeriods"),
        ({"Constraint": "[Nope]>1"}, "Nope"),
        ({"Constraint": "nope==1"}, "nope"),
        ({"Constraint": "[A]>"}, "position 4"),
        (
            {
                "SamplingPeriod": "1",
                "SamplingTimePeriods": "[{'StartingTime': '2026-01-05 00:00:00', "
                "'TerminalTime': '2026-02-05 00:00:00'}]",
            },
            "samples",
        ),
    ],
)
def test_bad_requests_are_400_with_a_message(small_platform, raw, fragment):
    r = cleaning_get(small_platform, [("A", False)], WHOLE, raw=raw)
    assert r.status_code == 400
    assert fragment in r.text
