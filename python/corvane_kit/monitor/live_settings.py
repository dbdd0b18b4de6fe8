"""The fleet file's tables for live operation, checked with the rest of the file::

    [follow]                        # for `monitor --follow`
    baseline_plant = "tep:normal"   # the baseline windows come from this embedded plant's record
                                    # (default: the [platform] itself)
    grace = "3m"                    # a window is run this long (plant time) after it closed

    [alerts]
    webhook = "https://alerts.example/hook"   # optional: every alert is also POSTed here as JSON
    webhook_timeout = 5.0                     # seconds for one delivery (connect + answer)
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from urllib.parse import urlsplit

LIVE_TABLES = {"follow", "alerts"}
FOLLOW_KEYS = {"baseline_plant", "grace"}
ALERT_KEYS = {"webhook", "webhook_timeout"}
DEFAULT_GRACE_MS = 180_000
MAX_WEBHOOK_TIMEOUT = 300.0


@dataclass(frozen=True)
class LiveSettings:
    baseline_plant: str | None = None
    grace_ms: int = DEFAULT_GRACE_MS
    webhook: str | None = None
    webhook_timeout: float = 5.0


def webhook_problem(url) -> str | None:
    """What is wrong with a webhook URL, or None: http or https, a host, no credentials."""
    if not isinstance(url, str) or not url:
        return "webhook must be an http:// or https:// URL"
    try:
        parts = urlsplit(url)
        parts.port  # noqa: B018 (raises on a port that is not a number)
    except ValueError as e:
        return f"webhook {url!r} is not a URL ({e})"
    if parts.scheme not in ("http", "https"):
        return f"webhook {url!r}: only http:// and https:// URLs are sent to"
    if not parts.hostname:
        return f"webhook {url!r} names no host"
    if parts.username or parts.password:
        return f"webhook {url!r}: credentials in the URL would be written to logs; use a token in the path"
    if any(c in url for c in "\r\n \t"):
        return f"webhook {url!r} holds white space"
    return None


def live_settings(data: dict, problems: list[str]) -> LiveSettings:
    """The [follow] and [alerts] tables of a decoded fleet file; each fault one line in `problems`."""
    from corvane_kit.monitor.fleet import parse_duration
    from corvane_kit.monitor.plants import known_plant

    follow, alerts = data.get("follow", {}), data.get("alerts", {})
    values = {}
    for name, table, keys in (("follow", follow, FOLLOW_KEYS), ("alerts", alerts, ALERT_KEYS)):
        if not isinstance(table, dict):
            problems.append(f"[{name}] must be a table")
            continue
        for key in sorted(set(table) - keys):
            problems.append(f"[{name}]: unknown key {key!r}")
    follow = follow if isinstance(follow, dict) else {}
    alerts = alerts if isinstance(alerts, dict) else {}
    if "baseline_plant" in follow:
        fault = known_plant(follow["baseline_plant"])
        if fault:
            problems.append(f"[follow]: baseline_plant: {fault}")
        else:
            values["baseline_plant"] = follow["baseline_plant"]
    if "grace" in follow:
        try:
            values["grace_ms"] = parse_duration(follow["grace"])
        except ValueError as e:
            problems.append(f"[follow]: grace: {e}")
    if "webhook" in alerts:
        fault = webhook_problem(alerts["webhook"])
        if fault:
            problems.append(f"[alerts]: {fault}")
        else:
            values["webhook"] = alerts["webhook"]
    if "webhook_timeout" in alerts:
        v = alerts["webhook_timeout"]
        if (isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v)
                or not 0 < v <= MAX_WEBHOOK_TIMEOUT):
            problems.append(f"[alerts]: webhook_timeout must be a number of seconds in "
                            f"(0, {MAX_WEBHOOK_TIMEOUT:g}]")
        else:
            values["webhook_timeout"] = float(v)
    return LiveSettings(**values)
