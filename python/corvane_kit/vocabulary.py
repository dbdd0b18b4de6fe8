"""The words the platform, the module's clients and the monitor share: the time notation of the
services and of the users, durations, and the services' addresses and keys.

Light on purpose (the standard library only): the command line's --help, the simulated platform
and the monitor's workers all read it.
"""

from __future__ import annotations

import datetime as _dt
import math
import numbers
import re

# --- Times ---------------------------------------------------------------------------------------

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
# strptime alone accepts "2026-1-5 8:0:0"; the services only speak the zero-padded form.
_TIME_RE = re.compile(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}")
# What a user may write: that form or ISO 8601's extended one ("T" or a space before the time,
# the seconds or the whole time left out, a "Z" or an offset from UTC after it).
_ISO_RE = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})"
    r"(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?"
    r" ?(?:(Z)|([+-])(\d{2})(?::?(\d{2}))?)?)?",
    re.IGNORECASE,
)
#: Shown wherever a time is refused: what the accepted forms look like.
TIME_EXAMPLES = (
    "e.g. 2026-03-06 12:00:00, 2026-03-06T12:00:00Z, 2026-03-06 12:00+01:00 or "
    "2026-03-06; without an offset a time is UTC"
)
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.UTC)


class TimeFormatError(ValueError):
    """A time text is not in a notation this side reads."""


def parse_time(text: str | _dt.date) -> int:
    """Epoch milliseconds of a time a user wrote: "YYYY-MM-DD HH:MM:SS" or ISO 8601 (a date alone
    is its midnight); without an offset it is UTC, as every time of the platform. A date or
    datetime object (a TOML file's own times) is taken as it is, naive as UTC."""
    if isinstance(text, _dt.datetime):
        return to_ms(text)
    if isinstance(text, _dt.date):
        return to_ms(_dt.datetime(text.year, text.month, text.day))
    if not isinstance(text, str):
        raise TimeFormatError(f"time {_shown(text)} is not a time ({TIME_EXAMPLES})")
    stripped = text.strip()
    if _TIME_RE.fullmatch(stripped):  # the platform's own notation, the common case
        return _parsed(text, stripped)
    match = _ISO_RE.fullmatch(stripped)
    if not match:
        raise TimeFormatError(
            f"time {_shown(text)} is not in the form YYYY-MM-DD HH:MM:SS or ISO 8601 ({TIME_EXAMPLES})"
        )
    year, month, day, hour, minute, second, fraction, _, sign, off_h, off_m = match.groups()
    if fraction and int(fraction):
        raise TimeFormatError(
            f"time {_shown(text)} has a fraction of a second; the platform's "
            f"times are whole seconds ({TIME_EXAMPLES})"
        )
    try:
        moment = _dt.datetime(
            int(year), int(month), int(day), int(hour or 0), int(minute or 0), int(second or 0)
        )
        if int(off_h or 0) > 23 or int(off_m or 0) > 59:
            raise ValueError(f"the offset {sign}{off_h}:{off_m or '00'} is not one from -23:59 to +23:59")
    except ValueError as exc:
        raise TimeFormatError(f"time {_shown(text)} is not a valid date and time: {exc}") from None
    offset_ms = (int(off_h or 0) * 60 + int(off_m or 0)) * 60_000
    return to_ms(moment) - (offset_ms if sign == "+" else -offset_ms)


def parse_wire_time(text: str) -> int:
    """Epoch milliseconds (UTC) of a time in a request to the services: exactly their notation
    "YYYY-MM-DD HH:MM:SS", naive."""
    if not isinstance(text, str) or not _TIME_RE.fullmatch(text.strip()):
        raise TimeFormatError(f"time {text!r} is not in the form YYYY-MM-DD HH:MM:SS")
    return _parsed(text, text.strip())


def _shown(value: object) -> str:
    """A refused value as its message quotes it: its repr, cut short."""
    text = repr(value)
    return text if len(text) <= 40 else text[:36] + "..."


def _parsed(text: str, stripped: str) -> int:
    try:
        moment = _dt.datetime.strptime(stripped, TIME_FORMAT)
    except ValueError as exc:
        raise TimeFormatError(f"time {text!r} is not a valid date and time: {exc}") from None
    return to_ms(moment)


def to_ms(moment: str | int | _dt.datetime) -> int:
    """Epoch milliseconds from a time text, an epoch-ms integer (NumPy's too) or a datetime
    (naive = UTC)."""
    if isinstance(moment, str):
        return parse_time(moment)
    if isinstance(moment, _dt.datetime):
        if moment.tzinfo is None:
            moment = moment.replace(tzinfo=_dt.UTC)
        return (moment - _EPOCH) // _dt.timedelta(milliseconds=1)
    if isinstance(moment, numbers.Integral) and not isinstance(moment, bool):
        return int(moment)
    raise TypeError(f"cannot read {moment!r} as a time")


def format_time(ms: int) -> str:
    """The "YYYY-MM-DD HH:MM:SS" text (UTC) of epoch milliseconds."""
    return (_EPOCH + _dt.timedelta(milliseconds=int(ms))).strftime(TIME_FORMAT)


# --- Durations -----------------------------------------------------------------------------------

MAX_DURATION_MS = 365 * 86_400_000  # the longest duration a user may write: a year
_DURATION_RE = re.compile(r"(\d+(?:\.\d+)?)\s*(s|m|min|h|d)", re.ASCII)
_UNIT_S = {"s": 1, "m": 60, "min": 60, "h": 3600, "d": 86400}


def parse_duration(value: object) -> int:
    """Milliseconds of "90m", "4h", "1d", "1h30m" or a number of seconds; at most a year."""
    if isinstance(value, bool):
        raise ValueError(f"{_shown(value)} is not a duration")
    if isinstance(value, (int, float)):
        if (isinstance(value, float) and not math.isfinite(value)) or value <= 0:
            raise ValueError(f"duration {_shown(value)} must be a positive, finite number of seconds")
        seconds = value
    elif isinstance(value, str):
        text = value.replace(" ", "")
        pos, seconds = 0, 0.0
        for m in _DURATION_RE.finditer(text):
            if m.start() != pos:
                break
            seconds += float(m.group(1)) * _UNIT_S[m.group(2)]
            pos = m.end()
        if pos != len(text) or not text or seconds <= 0:
            raise ValueError(f'{_shown(value)} is not a duration such as "90m", "4h" or "1d"')
    else:
        raise ValueError(f"{_shown(value)} is not a duration")
    # Compared before the conversion, which a huge number would overflow.
    if seconds > MAX_DURATION_MS / 1000:
        raise ValueError(f"{_shown(value)} is longer than a year")
    ms = round(seconds * 1000)
    if ms < 1:
        raise ValueError(f"{_shown(value)} is shorter than a millisecond")
    return ms


def format_period(ms: int) -> str:
    """A sampling period as people write it: "5 min", "1 h", "30 s", else milliseconds."""
    for unit, size in (("h", 3_600_000), ("min", 60_000), ("s", 1000)):
        if ms % size == 0:
            return f"{ms // size} {unit}"
    return f"{ms} ms"


# --- The services --------------------------------------------------------------------------------

#: The module always asks the historian on this port.
HISTORIAN_PORT = 9000
HISTORIAN_PATH = "/ulowebapi/ulotime/GetSamplingValueArrayFloat"
CLEANING_PATH = "/ulowebapi/ulotime/GetCleaningData"
#: Sampling period of a plant table's row unless told otherwise, and the cleaning service's
#: period when a request names none: five minutes, in milliseconds.
DEFAULT_PERIOD_MS = 300_000
#: The sampling period the module asks the cleaning service for, whatever the request says.
CLEANING_PERIOD_MS = 300_000
#: The frozen-run length the module asks for ("DCount"); the service's own default too.
FROZEN_RUN = 6
# The cleaning service's answer: one row of cleaned samples per requested point, their instants
# and the points' names.
CLEANED_ROWS, CLEANED_TIMES, CLEANED_NAMES = "ClearData", "Times", "ItemNames"
