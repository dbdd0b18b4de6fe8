"""Properties that hold the module's native text handling to the host's own behaviour, with their
input strategies; the suite runs them briefly, bench/fuzz_long.py for as long as asked."""

import decimal
import math
import re
from urllib.parse import quote

import numpy as np
from hypothesis import strategies as st

from acquisition_support import RawNumpy, RecordingRequests, historian_reading, identical
from reliability_support import rebound

CLEANING_PATH = "/ulowebapi/ulotime/GetCleaningData"
CLEAN_IP = "127.0.0.9:8123"
MODEL = '{"weight": [], "filename": {}, "mms1": {}, "mms2": {}}'


def outcome(function, *args):
    """("value", result) or ("error", exception type, normalised args)."""
    try:
        return ("value", function(*args))
    except Exception as error:  # noqa: BLE001 (the failure itself is what gets compared)
        # Reprs of syntax-tree nodes in literal_eval's messages carry object addresses.
        args = tuple(re.sub(r"0x[0-9a-f]+", "0x?", a) if isinstance(a, str) else a for a in error.args)
        return ("error", type(error), args)


def same_outcome(got, want):
    if got[0] != want[0]:
        return False
    return identical(got[1], want[1]) if got[0] == "value" else got[1:] == want[1:]


# -- the literal parser ---------------------------------------------------------------------------


def historian_samples(corvane, body):
    """The samples get_history_value reads from one historian answer, as the raw objects."""
    with rebound(corvane, requests=RecordingRequests(lambda *a, **k: body), np=RawNumpy):
        _, everything = corvane.get_history_value("P", "s,e", 1, "")
    return everything.value[0]


def check_literal(corvane, body):
    got = outcome(historian_samples, corvane, body)
    want = outcome(historian_reading, body)
    assert same_outcome(got, want), (body, got, want)


_TOKENS = [
    "0",
    "1",
    "7",
    "00",
    "01",
    "-",
    "+",
    ".",
    "e",
    "E",
    "j",
    "_",
    "x",
    ",",
    " ",
    "\t",
    "\n",
    "\r",
    "\x0c",
    "[",
    "]",
    "(",
    ")",
    "{",
    "}",
    ":",
    "'",
    '"',
    "\\",
    "#",
    "True",
    "False",
    "None",
    "null",
    "inf",
    "nan",
    "1e308",
    "1e309",
    "0.1",
    "9" * 19,
    "9" * 700,
    "\u0661",
    "\u00b2",
    "\u00a0",
    "\x00",
    "é",
    "\ud800",
    "...",
    "lambda",
    "*",
    "\r\n",
    "'G'",
    "''",
    "'a b'",
    "u'",
    "\\'",
]

scalars = st.one_of(
    st.integers(),
    st.floats(),
    st.booleans(),
    st.none(),
    st.complex_numbers(allow_nan=False),
    st.text(max_size=4),
    st.binary(max_size=4),
)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=4).map(tuple),
        st.dictionaries(st.one_of(st.integers(), st.text(max_size=3)), inner, max_size=3),
        st.frozensets(st.integers(), max_size=3).map(set),
    ),
    max_leaves=10,
)


@st.composite
def literal_bodies(draw):
    """Historian answers: token soup, the host's repr of generated values, or any text, bare or
    as the sample of a single row."""
    kind = draw(st.sampled_from(["tokens", "repr", "text"]))
    if kind == "tokens":
        inner = "".join(draw(st.lists(st.sampled_from(_TOKENS), max_size=16)))
    elif kind == "repr":
        inner = repr(draw(values))
    else:
        inner = draw(st.text(max_size=24))
    return "[[0, " + inner + "]]" if draw(st.booleans()) else inner


# -- number tokens against the host's float() ---------------------------------------------------


def check_float_token(corvane, token):
    """The sample read from a row holding the float token is the host's float() of it, bit for bit."""
    got = historian_samples(corvane, "[[0, " + token + "]]")
    assert identical(got, [float(token)]), (token, got, float(token))


def _as_float_token(text):
    return text if any(c in text for c in ".eE") else text + "."


def _halfway(x, above):
    """The exact decimal midpoint between the double x and the next one up, or just beside it."""
    with decimal.localcontext() as context:
        context.prec = 1200
        mid = (decimal.Decimal(x) + decimal.Decimal(math.nextafter(x, math.inf))) / 2
        if above:
            mid = mid.next_plus() if above > 0 else mid.next_minus()
        return _as_float_token(str(mid))


_EXPONENT = st.tuples(st.sampled_from("eE"), st.sampled_from(["", "+", "-"]), st.integers(0, 400)).map(
    lambda p: p[0] + p[1] + str(p[2])
)


@st.composite
def float_tokens(draw):
    """Float spellings: values in several formats, long mantissas with exponents, and decimal
    midpoints between neighbouring doubles (round half to even) and their nearest neighbours."""
    sign = draw(st.sampled_from(["", "-", "+"]))
    kind = draw(st.sampled_from(["value", "digits", "halfway"]))
    if kind == "value":
        x = abs(draw(st.floats(allow_nan=False, allow_infinity=False)))
        spell = draw(
            st.sampled_from(
                [repr, "{:.17g}".format, "{:.30e}".format, "{:e}".format, "{:.3E}".format, "{:f}".format]
            )
        )
        text = _as_float_token(spell(x))
    elif kind == "digits":
        whole = draw(st.text("0123456789", max_size=25))
        fraction = draw(st.text("0123456789", max_size=45))
        point = "." if (draw(st.booleans()) or not (whole or fraction)) else ""
        text = (whole or ("" if fraction else "0")) + point + fraction
        if draw(st.booleans()) or not point:
            text += draw(_EXPONENT)
        if not any(c.isdigit() for c in text.split("e")[0].split("E")[0]):
            text = "0" + text
    else:
        x = draw(st.floats(min_value=0.0, max_value=math.nextafter(math.inf, 0.0), exclude_max=True))
        text = _halfway(x, draw(st.sampled_from([0, 1, -1])))
    return sign + text


# -- realistic answers: CR LF line ends and single-quoted quality flags ---------------------------

_FLAG_TEXT = st.one_of(
    st.text(alphabet=st.characters(min_codepoint=32, max_codepoint=126), max_size=6),
    st.text(alphabet="Gab \t'\\\r\n\x01\"", max_size=4),
)
_SAMPLE = st.one_of(st.floats(allow_nan=False, allow_infinity=False), st.integers(), st.none(), _FLAG_TEXT)


def _item(value):
    if value is None:
        return "null"
    if isinstance(value, str):
        return "'" + value + "'"  # no escapes: the flag as a historian writes it, quotes and all
    return repr(value)


@st.composite
def realistic_bodies(draw):
    """Historian answers as some services write them: LF or CR LF (or a lone CR) between rows and
    at the end, rows with a quoted text item, sometimes wrapped as a JSON string."""
    rows = draw(
        st.lists(st.tuples(st.integers(0, 10**13), _SAMPLE, st.lists(_FLAG_TEXT, max_size=2)), max_size=5)
    )
    line = st.sampled_from(["\r\n", "\n", "\r\n\r\n", " \r\n\t", "\r", "", " "])
    texts = []
    for stamp, sample, flags in rows:
        items = [str(stamp), _item(sample)] + ["'" + f + "'" for f in flags]
        opener, closer = draw(st.sampled_from([("[", "]"), ("(", ")")]))
        texts.append(opener + ("," + draw(line)).join(items) + closer)
    body = "[" + draw(line) + ("," + draw(line)).join(texts) + draw(line) + "]"
    body += draw(st.sampled_from(["", "\r\n", "\n", "\r\n\r\n", "  \r\n", "\r\n ", "\r"]))
    return '"' + body + '"' if draw(st.booleans()) else body


# -- the limit text check -------------------------------------------------------------------------


def isnumber_reference(limits):
    return all(item.replace("-", "").isdigit() for item in limits)


def check_isnumber(corvane, limits):
    got = outcome(corvane.isnumber, limits)
    want = outcome(isnumber_reference, limits)
    assert same_outcome(got, want), (limits, got, want)


_DIGITISH = "0123456789-.+ ,\u00b2\u00b9\u0663\u06f5\u0e52\u00bd\u2155\u2460x\u00a0"
limit_items = st.one_of(st.text(alphabet=_DIGITISH, max_size=5), st.text(max_size=3))
limit_inputs = st.one_of(
    st.lists(limit_items, max_size=4),
    st.lists(limit_items, max_size=3).map(tuple),
    limit_items,  # a single text is iterated character by character
    st.lists(st.one_of(limit_items, st.integers(), st.none(), st.binary(max_size=2)), max_size=4),
)


# -- text splitting in the historian fetch --------------------------------------------------------

_SPLIT_ALPHABET = st.sampled_from([*"ab0 1,;\t\u00e9\u2028", "\U0001f600", "\ud800"])
split_texts = st.text(alphabet=_SPLIT_ALPHABET, max_size=10)


def history_reference(points, time1, typedata):
    """The parameter triples get_history_value sends, and its two result shapes or its error."""
    sent = []
    for point in points.split(","):
        for piece in time1.split(";"):
            fields = piece.split(",")
            start = fields[0]
            try:
                sent.append((point, start, fields[1]))
            except IndexError as error:
                return sent, ("error", type(error), error.args)
    rows = len(points.split(","))
    samples = len(time1.split(";"))
    inputs = [pos for pos, code in enumerate(typedata.split(",")) if code == "0"]
    if any(pos >= rows for pos in inputs):
        return sent, ("error", IndexError)
    x_shape = (samples, len(inputs)) if inputs else (0,)
    return sent, ("value", (x_shape, (rows, samples)))


def check_history_split(corvane, points, time1, typedata):
    fake = RecordingRequests(lambda *a, **k: "[[0, 2.5]]")
    with rebound(corvane, requests=fake, np=np):
        got = outcome(
            lambda: tuple(a.shape for a in corvane.get_history_value(points, time1, 300000, typedata))
        )
    sent, want = history_reference(points, time1, typedata)
    assert [(p["ItemName"], p["StartingTime"], p["TerminalTime"]) for p in fake.params] == sent
    assert got[0] == want[0] and (got[1:] == want[1:] if got[0] == "value" else got[1] is want[1]), (
        points,
        time1,
        typedata,
        got,
        want,
    )


# -- the cleaning query: constraint, item and period texts, percent-encoding ---------------------


def cleaning_url_reference(info):
    """The address the cleaning path sends, built the host's way; raises what the path raises."""
    condition = info["condition"].replace("=", "==").replace(">=", ">").replace("<=", "<")
    times = info["time"].split(";")
    points = info["point"].split(",")
    dead = info["dead"].split(",")
    limit = info["limit"].split(",")
    uplower = info["uplow"].split(";")
    count, constraint, items, periods = 0, "", [], []
    for i in range(len(points)):
        items.append({"ItemName": points[i], "ClearDeadZone": "true" if dead[i] == "1" else "false"})
        if limit[i] == "1":
            limits = uplower[i].split(",")
            if isnumber_reference(limits):
                count += 1
                constraint += (
                    "["
                    + points[i]
                    + "]>"
                    + limits[0]
                    + " and "
                    + "["
                    + points[i]
                    + "]<"
                    + limits[1]
                    + " and "
                )
    constraint = (constraint[:-4] if count else "1==1") + " and (" + condition + ")"
    for piece in times:
        fields = piece.split(",")
        periods.append({"StartingTime": fields[0], "TerminalTime": fields[1]})
    constraint = constraint.replace("\n", " ")
    return (
        "http://"
        + CLEAN_IP
        + CLEANING_PATH
        + "?ItemsInfo="
        + quote(str(items), safe="")
        + "&SamplingTimePeriods="
        + quote(str(periods), safe="")
        + "&Constraint="
        + quote(constraint, safe="")
        + "&SamplingPeriod="
        + quote("300000", safe="")
        + "&DCount=6"
    )


class _Settings:
    _CLEAN_IP = CLEAN_IP
    _ULO_IP = "127.0.0.9"


def check_cleaning_url(corvane, info):
    """clean_main sends exactly the reference address, or, where building it fails, sends nothing
    to the cleaning service and answers from the history."""
    rows = len(info["point"].split(","))
    fake = RecordingRequests(lambda url, **k: '{"ClearData": %s}' % ([[1.0]] * rows))
    fetched = []

    def history(*args):
        fetched.append(args)
        return np.zeros((1, 1)), np.zeros((rows, 1))

    with rebound(corvane, requests=fake, config=_Settings, main=lambda *a: {}, get_history_value=history):
        result = corvane.clean_main(dict(info, model=MODEL, type="", interval=1))
    want = outcome(cleaning_url_reference, info)
    if want[0] == "value":
        assert [c[0] for c in fake.calls] == [(want[1],)], (info, fake.calls, want)
        assert result["CleanOrNot"] is True and not fetched
    else:
        assert fake.calls == [] and fetched, (info, want)
        assert result["CleanOrNot"] is False


_FREE_TEXT = st.text(max_size=12)  # any code point, lone surrogates included
_BOUND = st.text(alphabet="0123456789-.+ x\u00b2\u0663", max_size=4)


@st.composite
def encoding_requests(draw):
    """Requests whose texts are arbitrary: names, condition and time pieces in any script."""
    names = draw(st.lists(_FREE_TEXT.map(lambda s: s.replace(",", "")), min_size=1, max_size=3))
    pieces = draw(st.lists(st.tuples(_FREE_TEXT, _FREE_TEXT), min_size=1, max_size=2))
    return {
        "point": ",".join(names),
        "condition": draw(_FREE_TEXT),
        "time": ";".join(s.replace(";", "").replace(",", "") + "," + e.replace(";", "") for s, e in pieces),
        "dead": ",".join(draw(st.sampled_from(["0", "1", " 1", "true"])) for _ in names),
        "limit": ",".join("0" for _ in names),
        "uplow": "",
    }


@st.composite
def constraint_requests(draw):
    """Requests that exercise the limit constraint: flags, bound pairs and a condition."""
    names = draw(st.lists(st.text(alphabet="AB1 é", min_size=1, max_size=3), min_size=1, max_size=4))
    n = len(names)
    flags = st.sampled_from(["1", "0", " 1", "", "11"])
    pairs = draw(
        st.lists(
            st.lists(_BOUND, min_size=0, max_size=3).map(",".join), min_size=max(n - 1, 0), max_size=n + 1
        )
    )
    dead_count = draw(st.sampled_from([n, n, n + 1, n - 1]))
    return {
        "point": ",".join(names),
        "condition": draw(st.text(alphabet="[AB]=<>!1 \n\r()", max_size=10)),
        "time": draw(st.sampled_from(["s,e", "s,e;t,f", "s,e,x", "s", "s,e;"])),
        "dead": ",".join(draw(flags) for _ in range(dead_count)),
        "limit": ",".join(draw(flags) for _ in range(draw(st.sampled_from([n, n, n - 1])))),
        "uplow": ";".join(pairs),
    }
