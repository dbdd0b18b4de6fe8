"""Historian answers are read exactly as ast.literal_eval reads the cleaned body: same objects,
same types, same float bits, and the same exception (type and arguments) when it cannot be read."""

import math
import re
import sys
import traceback

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from acquisition_support import fetch_raw, historian_reading, identical


def outcome(read, body):
    try:
        return "value", read(body)
    except Exception as error:  # noqa: BLE001 (the exact failure is what is compared)
        # Reprs of AST nodes carry object addresses.
        args = tuple(re.sub(r"0x[0-9a-f]+", "0x?", a) if isinstance(a, str) else a for a in error.args)
        return "error", type(error), args


def assert_read_like_the_host(corvane, body):
    got = outcome(lambda b: fetch_raw(corvane, b), body)
    want = outcome(historian_reading, body)
    assert got[0] == want[0], (body, got, want)
    if got[0] == "value":
        assert identical(got[1], want[1]), (body, got[1], want[1])
    else:
        assert got[1:] == want[1:], body


def deep(levels):
    return "[[0, " + "[" * levels + "1" + "]" * levels + "]]"


VALUES = {
    "bare rows with null": "[[1, 12.5], [2, null]]",
    "JSON string wrapped": '"[[1, 12.5], [2, null]]"',
    "quoted number": '[[1, "3"]]',
    "null glued to digits": "[[0, 1null], [1, -null], [2, nullnull]]",
    "ints": "[[0, 0], [1, -0], [2, +7], [3, 00], [4, 42]]",
    "ints at the machine boundary": "[[0, 999999999999999999], [1, 1000000000000000000], "
    "[2, -9223372036854775808], [3, 18446744073709551616]]",
    "big int": "[[0, " + "7" * 300 + "], [1, -" + "9" * 640 + "]]",
    "long int text": "[[0, " + "1" * 641 + "]]",
    "floats": "[[0, 1.5], [1, -0.0], [2, 0.1], [3, 1.], [4, .5], [5, -.5], [6, 00.5]]",
    "exponents": "[[0, 1e5], [1, 1E-5], [2, 1.e5], [3, 2.5e+3], [4, 0e0], [5, 1e05], [6, 09e1]]",
    "float extremes": "[[0, 1e400], [1, -1e400], [2, 4.9e-324], [3, 2.2250738585072014e-308], "
    "[4, 1e-400], [5, 0.30000000000000004441], [6, 1.7976931348623157e308]]",
    "keywords": "[[0, True], [1, False], [2, None]]",
    "nested tuples": "((0, (1, (2,))), (1, ()), (2, (3)), (3, ((4, 5),)))",
    "trailing commas": "[[0, [1, 2,],], (1, (3,),),]",
    "layout": " \t[[0,\n\t1] ,\n [1 , 2\n]\n]  \t\n\n",
    "empty answer": "[]",
    "empty rows inside": "[[0, []], [1, ()], (2, [[]])]",
    "nesting just within reach": deep(98),
    "nesting beyond": deep(150),
    "parenthesised value": "[[0, (((5)))]]",
    "rows as tuples": "[(0, 1), (2, 3)]",
    "tuple of rows": "((0, 1), (2, 3),)",
    "tuple of one row": "((0, 1),)",
    "parenthesised answer": "(([0, 1], [2, 3]))",
    "parenthesised row": "[((0, 1)), [2, 3]]",
    "long rows": "[[0, 1, 2, [3]], (4, 5, (6,))]",
    "carriage returns": "[[0,\r\n1]]\r\n",
    "CR LF between rows": "[[0, 1],\r\n [1, 2],\r\n\t[2, 3]\r\n]  \r\n\r\n",
    "CR LF and LF mixed": "[[0, 1],\n[1, 2],\r\n[2, 3]]\n\r\n",
    "CR LF after a number": "[[0, 1\r\n]]",
    "string": "[[0, 'x']]",
    "quality flags": "[[0, 1.5, 'G'], [1, null, 'B'], [2, 3, '']]",
    "text samples": "[[0, 'a b\t~!#$%&()*+,-./:;<=>?@[]^_`{|}'], (1, 'TrueNone')]",
    "flag beside a wrapped body": "\"[[0, 1, 'good']]\"",
}

HOST_ONLY = {
    "blank after a sign": "[[0, - 5]]",
    "sign before brackets": "[[0, -(5)]]",
    "underscores": "[[0, 1_000]]",
    "hex": "[[0, 0x1F]]",
    "complex": "[[0, 1+2j], [1, 3j]]",
    "dict and set": "[[0, {1: 2}], [1, {3}]]",
    "ellipsis": "[[0, ...]]",
    "comment": "[[0, 1]]  # trailing",
    "lone carriage return": "[[0,\r1]]\r",
    "carriage return before a blank": "[[0,\r 1]]",
    "string with an escape": "[[0, 'a\\'b']]",
    "string with a backslash": "[[0, 'a\\\\b']]",
    "prefixed strings": "[[0, b'x'], [1, u'y'], [2, r'z'], [3, f'w']]",
    "adjacent strings": "[[0, 'a' 'b']]",
    "triple-quoted string": "[[0, '''x''']]",
    "control character in a string": "[[0, 'a\x01b']]",
    "form feed": "[[0, 1]]\x0c",
    "line continuation": "[[0, \\\n1]]",
    "leading line feed": "\n[[0, 1]]",
    "top-level tuple": "[0, 1], [2, 3]",
}

BROKEN = {
    "empty": "",
    "blanks only": "  \t",
    "unclosed": "[[0, 1]",
    "extra closer": "[[0, 1]]]",
    "missing comma": "[[0 1]]",
    "double comma": "[[0,, 1]]",
    "lone comma in tuple": "[(,)]",
    "leading zeros": "[[0, 01]]",
    "double sign": "[[0, --5]]",
    "sign before keyword": "[[0, -True]]",
    "name": "[[0, abc]]",
    "inf name": "[[0, inf]]",
    "keyword glued": "[[0, Truex]]",
    "digits glued to a name": "[[0, 1x]]",
    "exponent without digits": "[[0, 1e]]",
    "bare dot": "[[0, .]]",
    "two points": "[[0, 1.2.3]]",
    "call": "[[0, f(1)]]",
    "error page": "<!DOCTYPE html>\n<html><body>Internal Server Error</body></html>\n",
    "indentation after the value": "[[0, 1]]\n  ",
    "null byte": "[[0, 1]]\x00",
    "non-ASCII blank": "[[0, 1]]\u00a0",
    "other script's digit": "[[0, \u0661]]",
    "over the int digit limit": "[[0, " + "3" * 4301 + "]]",
    "nesting past the host's limit": deep(250),
    "not iterable": "5",
    "row not subscriptable": "[5]",
    "list row too short": "[[0]]",
    "short row after good rows": "[[0, 1], [2]]",
    "number after good rows": "[[0, 1], 7]",
    "parenthesised single row": "([0, 1])",
    "parenthesised number as a row": "[(5), (6, 7)]",
    "tuple row too short": "[(0,)]",
    "rows of text": "['a']",
    "unterminated string": "[[0, 'abc]]",
    "line feed in a string": "[[0, 'a\nb']]",
    "CR LF in a string": "[[0, 'a\r\nb']]",
    "string glued to a number": "[[0, 'a'1]]",
    "indentation after CR LF": "[[0, 1]]\r\n  ",
    "dict rows": "{1: 2}",
}


@pytest.mark.parametrize("body", list(VALUES.values()), ids=list(VALUES))
def test_common_forms_read_to_identical_objects(corvane, body):
    got = fetch_raw(corvane, body)
    want = historian_reading(body)
    assert identical(got, want), (got, want)


@pytest.mark.parametrize("body", list(HOST_ONLY.values()), ids=list(HOST_ONLY))
def test_unusual_literals_are_read_by_the_host(corvane, body):
    assert_read_like_the_host(corvane, body)


@pytest.mark.parametrize("body", list(BROKEN.values()), ids=list(BROKEN))
def test_unreadable_answers_fail_with_the_hosts_exception(corvane, body):
    want = outcome(historian_reading, body)
    assert want[0] == "error"
    assert_read_like_the_host(corvane, body)


class RecordingAst:
    """Stands in for the host's ast module and records the texts handed to it."""

    def __init__(self):
        self.texts = []

    def literal_eval(self, text):
        self.texts.append(text)
        return [[0, "from the host"]]


HANDED_ON = {"long int text", "nesting beyond"}


@pytest.mark.parametrize("name", list(VALUES) + list(HOST_ONLY))
def test_only_unusual_text_reaches_the_hosts_parser(corvane, monkeypatch, name):
    body = VALUES.get(name) or HOST_ONLY[name]
    host = RecordingAst()
    monkeypatch.setitem(sys.modules, "ast", host)
    got = fetch_raw(corvane, body)
    if name in VALUES and name not in HANDED_ON:
        assert host.texts == [] and "from the host" not in got
    else:
        assert host.texts == [body.replace('"', "").replace("null", "0")]
        assert got == ["from the host"]


def test_read_failure_carries_the_function_entry(corvane):
    with pytest.raises(SyntaxError) as info:
        fetch_raw(corvane, "[[0, 1]")
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    # One entry for the call, between the caller and the host's parser frames.
    assert names.count("Corvane.get_history_value") == 1
    assert names[names.index("fetch_raw") + 1] == "Corvane.get_history_value"
    assert "literal_eval" in names[names.index("Corvane.get_history_value") :]


def test_float_tokens_round_like_host_literals(corvane):
    # Tokens with more digits than a double holds, near halfway points between doubles.
    tokens = [
        "9007199254740993",
        "9007199254740993.0",
        "0.1000000000000000055511151231257827",
        "2.4703282292062327e-324",
        "2.4703282292062328e-324",
        "1.00000000000000011102230246251565",
        # Short decimals at the edges of the exact-division range, and just past them.
        "999999999999999e22",
        "999999999999999e23",
        "1e-22",
        "1e-23",
        "123456789012345e-22",
        "0.000000000000000000000123456789012345",
        "1234567890123456e-5",
        "-0.1",
        "+7.5e+0022",
        "0.30000000000000004",
        "5e-324",
        "1e0000",
        "00012.50",
    ]
    body = "[" + ", ".join(f"[0, {t}]" for t in tokens) + "]"
    got = fetch_raw(corvane, body)
    assert identical(got, historian_reading(body))
    assert all(math.isfinite(v) for v in got)


# -- property checks ----------------------------------------------------------------------------

FUZZ = dict(deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])

scalars = st.one_of(
    st.integers(min_value=-(10**30), max_value=10**30),
    st.floats(allow_nan=False, allow_infinity=False),
    st.booleans(),
    st.none(),
)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.lists(inner, max_size=4).map(tuple)),
    max_leaves=12,
)
blanks = st.sampled_from(["", "", " ", "\t", "\n", " \n  "])


@st.composite
def rendered(draw, value):
    """Literal text of `value` in one of the layouts and number spellings the host accepts."""
    if isinstance(value, (list, tuple)):
        parts = [draw(rendered(v)) for v in value]
        gap = draw(blanks)
        inner = ("," + gap).join(parts)
        trailing = value and draw(st.booleans())
        if isinstance(value, tuple) and len(value) == 1:
            trailing = True
        if trailing:
            inner += "," + draw(blanks)
        opener, closer = ("[", "]") if isinstance(value, list) else ("(", ")")
        return opener + draw(blanks) + inner + draw(blanks) + closer
    if isinstance(value, float):
        spelling = draw(st.sampled_from([repr, "{:.17g}".format, "{:e}".format, "{:.3E}".format]))
        text = spelling(value)
        if "e" not in text.lower() and "." not in text and "inf" not in text:
            text += "."
        return text
    return repr(value)


@settings(max_examples=300, **FUZZ)
@given(data=st.data())
def test_generated_literals_read_like_the_host(corvane, data):
    value = data.draw(values)
    text = data.draw(rendered(value))
    assert_read_like_the_host(corvane, "[[0, " + text + "]]")


rows = st.lists(
    st.one_of(
        st.lists(values, max_size=3),
        st.lists(values, max_size=3).map(tuple),
        st.lists(scalars, min_size=2, max_size=2),
    ),
    max_size=4,
)


@settings(max_examples=300, **FUZZ)
@given(data=st.data(), as_tuple=st.booleans())
def test_generated_answers_read_like_the_host(corvane, data, as_tuple):
    answer = data.draw(rows)
    assert_read_like_the_host(corvane, data.draw(rendered(tuple(answer) if as_tuple else answer)))


tokens = st.sampled_from(
    [
        "0",
        "1",
        "9",
        "00",
        "01",
        ".",
        "5",
        "e",
        "E",
        "-",
        "+",
        ",",
        "(",
        ")",
        "[",
        "]",
        " ",
        "\n",
        "\t",
        "True",
        "None",
        "False",
        "null",
        "j",
        "_",
        "x",
        '"',
        "1e5",
        "0.5",
        "#",
        "\r",
        "\\",
    ]
)


@settings(max_examples=400, **FUZZ)
@given(pieces=st.lists(tokens, max_size=14), wrapped=st.booleans())
def test_token_soup_reads_or_fails_like_the_host(corvane, pieces, wrapped):
    text = "".join(pieces)
    assert_read_like_the_host(corvane, "[[0, " + text + "]]" if wrapped else text)
