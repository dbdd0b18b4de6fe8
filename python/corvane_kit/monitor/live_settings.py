"""The fleet file's tables for live operation, checked with the rest of the file::

[follow]                        # for `monitor --follow`
baseline_plant = "tep:normal"   # the baseline windows come from this embedded plant's record
                                # (default: the [platform] itself)
grace = "3m"                    # a window is run this long (plant time) after it closed

[alerts]
webhook = "https://alerts.example/hook"   # optional: every alert is also POSTed here as JSON
webhook_timeout = 5.0                     # seconds for one delivery (connect + answer)
format = "json"                           # "json": the whole alert; "text": {"text": its
                                          # message and the page's link}, for chat webhooks
headers = {Authorization = "Bearer ${ALERT_TOKEN}"}   # sent with each POST; ${NAME} is read
                                          # from the environment when the fleet is loaded
"""

from __future__ import annotations

import functools
import os
import re
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import urlsplit

from corvane_kit.monitor.keys import InvalidValue, Key, Reading, seconds_up_to, shown
from corvane_kit.vocabulary import parse_duration

LIVE_TABLES = {"follow", "alerts"}
DEFAULT_GRACE_MS = 180_000
MAX_WEBHOOK_TIMEOUT = 300.0
# How an alert is written: its JSON object, or its one line of text (alerts.py writes both).
ALERT_FORMATS = ("json", "text")


@dataclass(frozen=True)
class LiveSettings:
    baseline_plant: str | None = None
    grace_ms: int = DEFAULT_GRACE_MS
    webhook: str | None = None
    webhook_timeout: float = 5.0
    webhook_format: str = "json"
    webhook_headers: tuple[tuple[str, str], ...] = ()  # values may be secrets: never shown

    def __repr__(self) -> str:
        return (
            f"LiveSettings(baseline_plant={self.baseline_plant!r}, grace_ms={self.grace_ms}, "
            f"webhook={shown_url(self.webhook) if self.webhook else None!r}, "
            f"webhook_timeout={self.webhook_timeout}, webhook_format={self.webhook_format!r}, "
            f"webhook_headers=<{len(self.webhook_headers)} hidden>)"
        )


HEADER_NAME = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+")
ENV_REFERENCE = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}")
# Set by the sender itself (or by the HTTP client): a fleet's value would be silently replaced.
OWN_HEADERS = {"content-type", "content-length", "idempotency-key", "host"}


def webhook_headers(value, environ=None) -> tuple[tuple[str, str], ...]:
    """The [alerts] headers table as (name, value) pairs, ${NAME} read from the environment.
    Faults name the header and the variable, never a value."""
    environ = os.environ if environ is None else environ
    if value is None:
        return ()
    if not isinstance(value, dict):
        raise InvalidValue("must be a table of header names and text values")
    out, faults = [], []
    for name, text in value.items():
        if not HEADER_NAME.fullmatch(str(name)):
            faults.append(f"{str(name)[:40]!r} is not a header name")
            continue
        if name.lower() in OWN_HEADERS:
            faults.append(f"{name} is set by the monitor itself")
            continue
        if not isinstance(text, str):
            faults.append(f"{name} must be text")
            continue
        missing = [v for v in ENV_REFERENCE.findall(text) if v not in environ]
        if missing:
            faults.append(f"{name} names {', '.join(missing)}, not set in the environment")
            continue
        text = ENV_REFERENCE.sub(lambda m: environ[m.group(1)], text)
        if any(c in text for c in "\r\n\0") or not text.isprintable() or not text.isascii():
            faults.append(f"{name}: its value must be one line of printable ASCII")
            continue
        out.append((name, text))
    if faults:
        raise InvalidValue(*faults)
    return tuple(out)


def shown_url(url: str) -> str:
    """A webhook URL as messages may show it: its scheme and host; the path and query (where a
    receiver's token lives) and any credentials cut."""
    try:
        parts = urlsplit(url)
    except ValueError:
        return "(a URL that cannot be read)"
    return f"{parts.scheme}://{parts.netloc.rpartition('@')[2]}/..."


def webhook_problem(url) -> str | None:
    """What is wrong with a webhook URL, or None: http or https, a host, no credentials."""
    if not isinstance(url, str) or not url:
        return "webhook must be an http:// or https:// URL"
    try:
        parts = urlsplit(url)
        parts.port  # noqa: B018 (raises on a port that is not a number)
    except ValueError as e:
        return f"webhook {shown_url(url)!r} is not a URL ({e})"
    if parts.scheme not in ("http", "https"):
        return f"webhook {shown_url(url)!r}: only http:// and https:// URLs are sent to"
    if not parts.hostname:
        return f"webhook {shown_url(url)!r} names no host"
    if parts.username or parts.password:
        return "webhook: credentials in the URL would be written to logs; use a token in the path"
    if any(c in url for c in "\r\n \t"):
        return f"webhook {shown_url(url)!r} holds white space"
    return None


@functools.cache
def _checks() -> dict:
    """The live tables' keys, checked as the sensor keys are (fleet.SENSOR_CHECKS: one `Key` per
    key, its checker given None when the key is absent)."""
    from corvane_kit.monitor.plants import known_plant

    def baseline_plant(value, reading):
        if value is None:
            return None
        fault = known_plant(value)
        if fault:
            raise InvalidValue(f"must name a plant to embed: {fault}")
        return value

    def grace(value, reading):
        if value is None:
            return LiveSettings.grace_ms
        try:
            return parse_duration(value)
        except ValueError as e:
            raise InvalidValue(str(e)) from None

    def webhook(value, reading):
        if value is None:
            return None
        fault = webhook_problem(value)
        if fault:
            raise InvalidValue(fault.removeprefix("webhook "))
        return value

    def body_format(value, reading):
        if value is None:
            return LiveSettings.webhook_format
        if value not in ALERT_FORMATS:
            raise InvalidValue(f"must be one of {', '.join(map(repr, ALERT_FORMATS))}")
        return value

    timeout = seconds_up_to(MAX_WEBHOOK_TIMEOUT, default=LiveSettings.webhook_timeout)
    return {
        "follow": {
            "baseline_plant": Key("baseline_plant", baseline_plant, required=False),
            "grace": Key("grace_ms", grace, required=False),
        },
        "alerts": {
            "webhook": Key("webhook", webhook, required=False),
            "headers": Key("webhook_headers", lambda value, reading: webhook_headers(value), required=False),
            "webhook_timeout": Key("webhook_timeout", timeout, required=False),
            "format": Key("webhook_format", body_format, required=False),
        },
    }


def live_settings(data: dict, problems: list[str]) -> LiveSettings:
    """The [follow] and [alerts] tables of a decoded fleet file; each fault one line in `problems`."""
    values = {}
    for name, checks in _checks().items():
        table = data.get(name, {})
        if not isinstance(table, dict):
            problems.append(f"[{name}] must be a table")
            continue
        for key in sorted(set(table) - set(checks), key=str):
            problems.append(f"[{name}]: unknown key {shown(key)}")
        reading = Reading(f"[{name}]", Path("."), {})
        for key, rule in checks.items():
            try:
                values[rule.field] = rule.check(table.get(key), reading)
            except InvalidValue as e:
                problems += [f"[{name}]: {key} {line}" for line in e.lines]
    return LiveSettings(**values)
