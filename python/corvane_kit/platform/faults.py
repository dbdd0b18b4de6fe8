"""The fault registry of the simulated platform: which misbehaviour each service shows, with
which options, and for how many more requests."""

from __future__ import annotations

from dataclasses import dataclass

HISTORIAN, CLEANING = "historian", "cleaning"
SERVICES = (HISTORIAN, CLEANING)

# Fault mode -> allowed options with their defaults.
FAULT_MODES: dict[str, dict[str, object]] = {
    "down": {},
    "error500": {},
    "not_json": {},
    "wrong_shape": {"variant": None},
    "ragged": {},
    "nulls": {"every": 3},
    "json_string": {},
    "no_rows": {},
    "delay": {"seconds": 1.0},
    "reset": {"after": None},
    "truncated": {"missing": 1000},
    "huge": {"size": 8 * 1024 * 1024},
    "invalid_utf8": {},
}
MAX_DELAY_S = 10.0
MAX_HUGE_BYTES = 512 * 1024 * 1024


@dataclass
class Fault:
    mode: str
    options: dict[str, object]
    remaining: int | None = None  # requests left before the fault clears itself


def make_fault(service: str, mode: str, times: int | None, options: dict) -> Fault:
    """A checked fault: known service, mode and options, values within their ranges."""
    if service not in SERVICES:
        raise ValueError(f"unknown service {service!r}; expected one of {SERVICES}")
    if mode not in FAULT_MODES:
        raise ValueError(f"unknown fault mode {mode!r}; expected one of {sorted(FAULT_MODES)}")
    unknown = set(options) - set(FAULT_MODES[mode])
    if unknown:
        raise TypeError(f"fault {mode!r} takes no option(s) {sorted(unknown)}")
    if mode == "down" and times is not None:
        raise ValueError("'down' lasts until cleared")
    if times is not None and times < 1:
        raise ValueError("times must be >= 1")
    opts = {**FAULT_MODES[mode], **options}
    if mode == "delay":
        opts["seconds"] = float(opts["seconds"])
        if not 0 <= opts["seconds"] <= MAX_DELAY_S:
            raise ValueError(f"delay seconds must be within 0..{MAX_DELAY_S}")
    if mode == "huge" and not 1 <= int(opts["size"]) <= MAX_HUGE_BYTES:
        raise ValueError(f"huge size must be within 1..{MAX_HUGE_BYTES} bytes")
    if mode == "nulls" and int(opts["every"]) < 1:
        raise ValueError("nulls every must be >= 1")
    return Fault(mode, opts, times)


def take_fault(faults: dict[str, Fault], service: str) -> Fault | None:
    """The fault one request to `service` meets (None: answer normally), counting it down.
    The caller holds the lock that guards `faults`."""
    fault = faults.get(service)
    if fault is None or fault.mode == "down":
        return None
    if fault.remaining is not None:
        fault.remaining -= 1
        if fault.remaining <= 0:
            del faults[service]
    return fault
