"""Properties that hold the module's native text handling to the host's own behaviour, with their
input strategies; the suite runs them briefly, bench/fuzz_long.py for as long as asked."""
import re
from urllib.parse import quote

import numpy as np
from hypothesis import strategies as st

from acquisition_support import RecordingRequests, RawNumpy, historian_reading, identical
from reliability_support import rebound

CLEANING_PATH = "/ulowebapi/ulotime/GetCleaningData"
CLEAN_IP = "127.0.0.9:8123"
MODEL = '{"weight": [], "filename": {}, "mms1": {}, "mms2": {}}'


def outcome(function, *args):
    """("value", result) or ("error", exception type, normalised args)."""
    try:
        return ("value", function(*args))
    except Exception as error:  # the failure itself is what gets compared
        # Reprs of syntax-tree nodes in literal_eval's messages carry object addresses.
        args = tuple(re.sub(r"0x[0-9a-f]+", "0x?", a) if isinstance(a, str) else a
                     for a in error.args)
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


_TOKENS = ["0", "1", "7", "00", "01", "-", "+", ".", "e", "E", "j", "_", "x", ",", " ", "\t", "\n",
           "\r", "\x0c", "[", "]", "(", ")", "{", "}", ":", "'", '"', "\\", "#", "True", "False",
           "None", "null", "inf", "nan", "1e308", "1e309", "0.1", "9" * 19, "9" * 700, "\u0661",
           "\u00b2", "\u00a0", "\x00", "é", "\ud800", "...", "lambda", "*"]

scalars = st.one_of(
    st.integers(), st.floats(), st.booleans(), st.none(), st.complex_numbers(allow_nan=False),
    st.text(max_size=4), st.binary(max_size=4))
values = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.lists(inner, max_size=4).map(tuple),
    st.dictionaries(st.one_of(st.integers(), st.text(max_size=3)), inner, max_size=3),
    st.frozensets(st.integers(), max_size=3).map(set)), max_leaves=10)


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


# -- the limit text check -------------------------------------------------------------------------

def isnumber_reference(limits):
    for item in limits:
        if not item.replace("-", "").isdigit():
            return False
    return True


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
    st.lists(st.one_of(limit_items, st.integers(), st.none(), st.binary(max_size=2)), max_size=4))


# -- text splitting in the historian fetch --------------------------------------------------------

_SPLIT_ALPHABET = st.sampled_from(list("ab0 1,;\t\u00e9\u2028") + ["\U0001f600", "\ud800"])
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
        got = outcome(lambda: tuple(a.shape for a in corvane.get_history_value(
            points, time1, 300000, typedata)))
    sent, want = history_reference(points, time1, typedata)
    assert [(p["ItemName"], p["StartingTime"], p["TerminalTime"]) for p in fake.params] == sent
    assert got[0] == want[0] and (got[1:] == want[1:] if got[0] == "value" else got[1] is want[1]), \
        (points, time1, typedata, got, want)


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
                constraint += ("[" + points[i] + "]>" + limits[0] + " and "
                               + "[" + points[i] + "]<" + limits[1] + " and ")
    constraint = (constraint[:-4] if count else "1==1") + " and (" + condition + ")"
    for piece in times:
        fields = piece.split(",")
        periods.append({"StartingTime": fields[0], "TerminalTime": fields[1]})
    constraint = constraint.replace("\n", " ")
    return ("http://" + CLEAN_IP + CLEANING_PATH + "?ItemsInfo=" + quote(str(items), safe="")
            + "&SamplingTimePeriods=" + quote(str(periods), safe="")
            + "&Constraint=" + quote(constraint, safe="") + "&SamplingPeriod="
            + quote("300000", safe="") + "&DCount=6")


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

    with rebound(corvane, requests=fake, config=_Settings, main=lambda *a: {},
                 get_history_value=history):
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
    return {"point": ",".join(names), "condition": draw(_FREE_TEXT),
            "time": ";".join(s.replace(";", "").replace(",", "") + "," + e.replace(";", "")
                             for s, e in pieces),
            "dead": ",".join(draw(st.sampled_from(["0", "1", " 1", "true"])) for _ in names),
            "limit": ",".join("0" for _ in names), "uplow": ""}


@st.composite
def constraint_requests(draw):
    """Requests that exercise the limit constraint: flags, bound pairs and a condition."""
    names = draw(st.lists(st.text(alphabet="AB1 é", min_size=1, max_size=3), min_size=1, max_size=4))
    n = len(names)
    flags = st.sampled_from(["1", "0", " 1", "", "11"])
    pairs = draw(st.lists(st.lists(_BOUND, min_size=0, max_size=3).map(",".join),
                          min_size=max(n - 1, 0), max_size=n + 1))
    dead_count = draw(st.sampled_from([n, n, n + 1, n - 1]))
    return {"point": ",".join(names),
            "condition": draw(st.text(alphabet="[AB]=<>!1 \n\r()", max_size=10)),
            "time": draw(st.sampled_from(["s,e", "s,e;t,f", "s,e,x", "s", "s,e;"])),
            "dead": ",".join(draw(flags) for _ in range(dead_count)),
            "limit": ",".join(draw(flags) for _ in range(draw(st.sampled_from([n, n, n - 1])))),
            "uplow": ";".join(pairs)}
